// Environment expansion with fuzz-chosen variables.
#include <fuzzer/FuzzedDataProvider.h>

#include "fake_platform.h"
#include "fuzz_check.h"
#include "script/script_file.h"

using namespace tarvolin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  testing::ScopedFakePlatform sys;
  std::map<std::string, std::string> variables;
  const int count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string name = input.ConsumeRandomLengthString(24);
    std::string value = input.ConsumeRandomLengthString(120);
    sys.fake.SetEnv(name, value);
    variables[name] = value;
  }
  const CString text = input.ConsumeRemainingBytesAsString();
  const CString expanded = ExpandEnvVar(text);

  // The first %NAME% becomes its value (nothing when unset or unnamed);
  // what stands before it goes, what follows it stays as written.
  size_t first = text.find('%');
  if (first == std::string::npos) {
    FUZZ_CHECK(expanded == text, text);
    return 0;
  }
  size_t second = text.find('%', first + 1);
  std::string name, rest;
  if (second == std::string::npos) {
    rest = text.substr(first + 1);
  } else {
    name = text.substr(first + 1, second - first - 1);
    rest = text.substr(second + 1);
  }
  auto found = variables.find(name);
  std::string value = name.empty() || found == variables.end() ? "" : found->second;
  FUZZ_CHECK(expanded == value + rest, text);
  return 0;
}
