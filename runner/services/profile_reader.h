// A profile (INI) reader of our own, over a file's bytes held in memory.
//
// It answers as GetPrivateProfileStringA answers for the same file, so that
// code which reads scripts without that platform call (the host tests, the
// native checker) sees the values Tarvolin.exe sees on Windows. The rules:
//
// - Lines end at CR, at LF or at both; a last line needs no line end.
// - Blanks are space, tab, vertical tab, form feed and the byte 1A (Ctrl+Z).
//   Blanks in front of a line, and around section names, key names and values,
//   are not part of them.
// - A line whose first byte is "[" and which holds a "]" starts a section,
//   named by the text between the "[" and the last "]". Any other line is a
//   key: its name is the text before the first "=", its value the text after
//   it; a line without "=" is a key without a value. A line starting with ";"
//   is such a key too (";name"), which no caller looks up: that is all a
//   comment is.
// - Lines in front of the first section header belong to a section named "".
// - Names and values end at the first NUL byte, as C strings do.
// - Section and key names match without regard to ASCII case; bytes above
//   127 match only themselves. The queried names lose their blanks first.
// - Of duplicate sections only the first is read (the keys of the others are
//   never found); of duplicate keys in it the first wins, even when it has no
//   value.
// - A value that begins and ends with the same quote (" or ') loses the two.
// - Bytes are taken as they are (the ANSI code page): a UTF-8 byte-order mark
//   is part of the first line, so a section header behind it is not one. A
//   file that begins with a UTF-16 byte-order mark (little- or big-endian) is
//   read as UTF-16 and turned into Windows-1252; a character outside that
//   code page becomes "?".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolin {

// Reads like GetPrivateProfileStringA over a profile file's bytes held in
// memory: the value of `key` in `section`, cut to bufferSize - 1 bytes;
// `defaultValue` when the section or the key is absent or the key has no
// value. The default loses its trailing spaces (all but its first byte) and
// its enclosing quotes like a value. A quoted text whose inner part just
// fills the buffer (bufferSize - 1 bytes) loses its last inner byte too, as
// the platform's reader does. A bufferSize of 0 gives an empty text.
std::string ReadProfileString(std::string_view contents, const std::string& section,
                              const std::string& key, const std::string& defaultValue,
                              uint32_t bufferSize);

// One key line as the reader sees it.
struct ProfileKey {
  std::string name;                  // without its blanks, ended at a NUL
  std::optional<std::string> value;  // likewise, quotes kept; none without "="
  int line = 0;                      // 1-based; CR LF counts as one line end
};

// One section: its header's name and line (0 for the leading part of the
// file in front of the first header, named ""), and its keys in file order.
struct ProfileSection {
  std::string name;
  int line = 0;
  std::vector<ProfileKey> keys;
};

// Every section and key of a profile file in file order, duplicates kept:
// the first element is always the leading part named "". The text is the
// file's after a UTF-16 file has been turned into bytes.
std::vector<ProfileSection> ParseProfile(std::string_view contents);

}  // namespace tarvolin
