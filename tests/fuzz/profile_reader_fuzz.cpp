// The profile reader of our own: any bytes as the file, any section, key,
// default and buffer size. Every answer keeps the buffer limit and, unless the
// file is UTF-16 (then converted), is text of the file or of the default; the
// file's bytes are read where libFuzzer
// holds them, in a buffer of exactly their size, so AddressSanitizer sees
// any read outside them.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "services/profile_reader.h"

using namespace tarvolin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly the small sizes the runner passes, sometimes any 32-bit size.
  uint32_t bufferSize = input.ConsumeIntegral<uint8_t>();
  if (input.ConsumeBool()) bufferSize = input.ConsumeIntegral<uint32_t>();
  const std::string section = input.ConsumeRandomLengthString(40);
  const std::string key = input.ConsumeRandomLengthString(40);
  const std::string defaultValue = input.ConsumeRandomLengthString(40);
  const size_t rest = input.remaining_bytes();
  const std::string_view contents(reinterpret_cast<const char*>(data) + (size - rest), rest);

  const std::string value = ReadProfileString(contents, section, key, defaultValue, bufferSize);
  const std::string detail = "[" + section + "] " + key + ", buffer " + std::to_string(bufferSize);
  FUZZ_CHECK(bufferSize == 0 ? value.empty() : value.size() <= bufferSize - 1, detail);
  const bool utf16 = contents.size() >= 2 && ((contents[0] == '\xff' && contents[1] == '\xfe') ||
                                              (contents[0] == '\xfe' && contents[1] == '\xff'));
  if (!utf16) {
    FUZZ_CHECK(contents.find(value) != std::string_view::npos ||
                   defaultValue.find(value) != std::string::npos,
               detail + ": " + value);
  }
  return 0;
}
