// dta mode's text handling: the word count of a main script, the application
// folder of any path and the key suffixes of any index.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>

#include "app/dta_batch.h"
#include "fuzz_check.h"

using namespace tarvolin;

namespace {

// The count as a text stream's word extraction gives it.
int CountByStream(const std::string& text) {
  std::istringstream stream(text);
  int count = 0;
  for (std::string word; stream >> word;) {
    if (word.find("dta_full_name") != std::string::npos &&
        word.find(";dta_full_name") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int index = input.ConsumeIntegral<int>();
  const CString text = input.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(CountDtaFilesIn(text) == CountByStream(text), text);

  // head (all but the last 16) + "APP" + up to 5 of the last 12 + "\".
  const CString folder = GetApplicationFolder(text);
  const size_t length = text.size();
  const std::string head = length > 16 ? text.substr(0, length - 16) : "";
  const std::string tail = length > 12 ? text.substr(length - 12) : std::string(text);
  FUZZ_CHECK(folder == head + "APP" + tail.substr(0, 5) + "\\", text);

  const CString suffix = DtaKeySuffix(index);
  FUZZ_CHECK(suffix == (index == 0 ? std::string() : std::to_string(index)),
             std::to_string(index));
  return 0;
}
