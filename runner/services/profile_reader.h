// A profile (INI) reader of our own, over a file's bytes held in memory.
//
// It answers as GetPrivateProfileStringA answers for the same file, so that
// code which reads scripts without that platform call (the host tests, the
// native checker) sees the values Tarvolin.exe sees on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvolin {

// Reads like GetPrivateProfileStringA over a profile file's bytes held in
// memory: the value of `key` in `section`, cut to bufferSize - 1 bytes;
// `defaultValue` (without its trailing blanks, and cut the same way) when the
// section or the key is absent. Section and key names are matched without
// regard to case; the first of duplicate sections and keys wins. A
// bufferSize of 0 gives an empty text.
std::string ReadProfileString(std::string_view contents, const std::string& section,
                              const std::string& key, const std::string& defaultValue,
                              uint32_t bufferSize);

}  // namespace tarvolin
