// Command line resolution: the program part, the lookup against a
// fuzz-chosen set of existing files, and the installer prefix.
#include <fuzzer/FuzzedDataProvider.h>

#include "fake_platform.h"
#include "fuzz_check.h"
#include "sequencer/command_line.h"

using namespace tarvolin;

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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
  testing::ScopedFakePlatform sys;
  testing::FakePlatform& fake = sys.fake;
  if (input.ConsumeBool()) fake.SetCurrentDirectory("C:\\windows");
  // Which of the lookup's own candidates exist, and a few files of any name.
  const uint16_t existing = input.ConsumeIntegral<uint16_t>();
  const int extraFiles = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < extraFiles; ++i) fake.AddFile(input.ConsumeRandomLengthString(80));
  const CString commandLine = input.ConsumeRemainingBytesAsString();

  const CString part = ExtractProgramPart(commandLine);
  if (commandLine.find('"') == std::string::npos) {
    // Unquoted: the text before the first option marker.
    FUZZ_CHECK(commandLine.compare(0, part.size(), part) == 0, commandLine);
    FUZZ_CHECK(part.find(" -") == std::string::npos && part.find(" /") == std::string::npos,
               commandLine);
    FUZZ_CHECK(part.size() == commandLine.size() || commandLine.compare(part.size(), 2, " -") == 0 ||
                   commandLine.compare(part.size(), 2, " /") == 0,
               commandLine);
  } else if (!part.empty()) {
    FUZZ_CHECK(part.find('"') == std::string::npos, commandLine);
    FUZZ_CHECK(!IsWhite(part.front()) && !IsWhite(part.back()), commandLine);
  }

  const std::vector<std::string> candidates = Candidates(part);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (existing & (1u << i)) fake.AddFile(candidates[i]);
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
