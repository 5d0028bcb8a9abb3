// Command line resolution: the program part, the lookup against a
// fuzz-chosen set of existing files, and the installer prefix.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "fake_platform.h"
#include "fuzz_check.h"
#include "sequencer/command_line.h"

using namespace tarvolin;

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The platform for the lookup, built once: only the files of the present
// input exist. A relative path is taken against the current folder; names
// match without regard to case.
class LookupPlatform : public testing::FakePlatform {
 public:
  void Reset(bool windowsFolder) {
    existing_.clear();
    folder_ = windowsFolder ? "c:\\windows\\" : "c:\\";
  }
  void AddExisting(const std::string& path) { existing_.insert(Normal(path)); }
  bool PathFileExists(const std::string& path) override {
    return !path.empty() && existing_.count(Normal(path)) != 0;
  }

 private:
  std::string Normal(const std::string& path) const {
    std::string normal = path.size() >= 2 && path[1] == ':' ? path : folder_ + path;
    for (char& c : normal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return normal;
  }
  std::set<std::string> existing_;
  std::string folder_;
};

// The nine places the lookup tries, in its order.
std::vector<std::string> Candidates(const std::string& part) {
  const std::string windows = "C:\\windows\\", system = "C:\\windows\\system32\\";
  return {part,           part + ".exe",          part + ".cmd",
          windows + part + ".cmd", windows + part, windows + part + ".exe",
          system + part,  system + part + ".cmd", system + part + ".exe"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  static LookupPlatform fake;
  InstallPlatform(&fake);
  fake.Reset(input.ConsumeBool());
  // Which of the lookup's own candidates exist, and a few files of any name.
  const uint16_t existing = input.ConsumeIntegral<uint16_t>();
  const int extraFiles = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < extraFiles; ++i) fake.AddExisting(input.ConsumeRandomLengthString(80));
  const CString commandLine = input.ConsumeRemainingBytesAsString();

  // The text before the first " -" or " /"; when it holds a double quote,
  // the quotes become blanks and white space goes from both ends.
  const CString part = ExtractProgramPart(commandLine);
  std::string expectedPart = commandLine.substr(
      0, std::min(commandLine.find(" -"), commandLine.find(" /")));
  if (expectedPart.find('"') != std::string::npos) {
    std::replace(expectedPart.begin(), expectedPart.end(), '"', ' ');
    while (!expectedPart.empty() && IsWhite(expectedPart.back())) expectedPart.pop_back();
    size_t first = 0;
    while (first < expectedPart.size() && IsWhite(expectedPart[first])) ++first;
    expectedPart.erase(0, first);
  }
  FUZZ_CHECK(part == expectedPart, commandLine);

  const std::vector<std::string> candidates = Candidates(part);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (existing & (1u << i)) fake.AddExisting(candidates[i]);
  }
  ProgramLookup expected = ProgramLookup::Missing;
  if (part.empty() || part.back() == '\\' || part.find("nofound") != std::string::npos) {
    expected = ProgramLookup::Skip;
  } else {
    for (const std::string& candidate : candidates) {
      if (fake.PathFileExists(candidate)) {
        expected = ProgramLookup::Run;
        break;
      }
    }
  }
  FUZZ_CHECK(LocateProgram(part) == expected, commandLine);

  const CString started = AddInstallerPrefix(commandLine);
  const bool package = commandLine.find(".msi") != std::string::npos &&
                       commandLine.find("msiexec.exe") == std::string::npos;
  FUZZ_CHECK(started == (package ? "C:\\Windows\\System32\\msiexec.exe /i " + commandLine
                                 : std::string(commandLine)),
             commandLine);
  return 0;
}
