/*
 * Table-driven tests for the three command-line helpers: ExtractProgramPart, AddInstallerPrefix
 * and LocateProgram. Each table feeds a literal line and compares the result. The LocateProgram
 * tests run against a ScopedFakePlatform whose fake records every path it is asked about. This
 * lets them check the search order and the point where searching stops, not only the result.
 */
#include "sequencer/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"

namespace tarvolin {
namespace {

using testing::ScopedFakePlatform;

// The table pins down the order of the work. The line is cut at the first " -" or " /" before
// quotes are handled, so a marker inside quotes still cuts. For example, "\"C:\\My -dir\\x.exe\"
// -q" cuts to "\"C:\\My", and unquoting then gives "C:\\My".
TEST(ExtractProgramPartTest, CutsAtTheFirstOptionMarkerAndUnquotes) {
  struct Case {
    const char* commandLine;
    const char* programPart;
  } cases[] = {
      {"setup.exe /s", "setup.exe"},
      {"tool -a /b", "tool"},                       // " -" first
      {"tool /a -b", "tool"},                       // " /" first
      {"tool/a -b", "tool/a"},                      // a slash without a blank does not count
      {"my-tool.exe", "my-tool.exe"},               // a hyphen without a blank stays
      {"my-tool.exe -x", "my-tool.exe"},
      {"setup.exe silent", "setup.exe silent"},     // no marker: the whole line
      {"C:\\Program Files\\App\\setup.exe", "C:\\Program Files\\App\\setup.exe"},
      {"\"C:\\Program Files\\App\\setup.exe\" -q", "C:\\Program Files\\App\\setup.exe"},
      {"\"C:\\Program Files\\App\\setup.exe\"", "C:\\Program Files\\App\\setup.exe"},
      {"\t\"a b\"\t /x", "a b"},                    // quoted: white space trimmed both ends
      {" setup.exe  ", " setup.exe  "},             // unquoted: not trimmed
      {"a\"b\" /x", "a b"},                         // every quote becomes a blank
      {"\"C:\\My -dir\\x.exe\" -q", "C:\\My"},      // markers are found inside quotes too
      {" /quiet", ""},
      {" -q", ""},
      {"\"\" ", ""},
      {"", ""},
  };
  // The input is printed in brackets so that leading and trailing blanks show up in a failure
  // message.
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractProgramPart(c.commandLine), c.programPart) << "[" << c.commandLine << "]";
  }
}

// The expected results ask for the prefix when ".msi" appears anywhere in the line and
// "msiexec.exe" does not; both checks are case-sensitive. So "MSIEXEC.EXE /i pkg.msi" is still
// prefixed, and "pkg.MSI" is left alone.
TEST(AddInstallerPrefixTest, PrefixesPackagesOnly) {
  const std::string prefix = "C:\\Windows\\System32\\msiexec.exe /i ";
  struct Case {
    const char* commandLine;
    std::string started;
  } cases[] = {
      {"pkg.msi /qn", prefix + "pkg.msi /qn"},
      {"C:\\Images\\APPABCDE\\update.msi", prefix + "C:\\Images\\APPABCDE\\update.msi"},
      {"setup.exe /log x.msi.txt", prefix + "setup.exe /log x.msi.txt"},  // anywhere in the line
      {"msiexec.exe /i pkg.msi", "msiexec.exe /i pkg.msi"},
      {"C:\\Windows\\System32\\msiexec.exe /x pkg.msi", "C:\\Windows\\System32\\msiexec.exe /x pkg.msi"},
      {"pkg.MSI /qn", "pkg.MSI /qn"},                        // case-sensitive
      {"MSIEXEC.EXE /i pkg.msi", prefix + "MSIEXEC.EXE /i pkg.msi"},
      {"setup.exe /s", "setup.exe /s"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddInstallerPrefix(c.commandLine), c.started) << c.commandLine;
}

// Each TEST_F gets a fresh fake platform, so files, folders, the current directory and probedPaths
// never carry over between tests.
class LocateProgramTest : public ::testing::Test {
 protected:
  ScopedFakePlatform sys_;
};

// The candidates are the bare name, then .exe and .cmd, then the C:\windows and
// C:\windows\system32 folders, where the extension order changes as listed. For example, with only
// "C:\\windows\\tool" present, five paths are probed (indices 0 to 4) and the search stops there.
TEST(LocateProgramOrderTest, TriesTheNineCandidatesInOrder) {
  const std::vector<std::string> candidates = {
      "tool",
      "tool.exe",
      "tool.cmd",
      "C:\\windows\\tool.cmd",
      "C:\\windows\\tool",
      "C:\\windows\\tool.exe",
      "C:\\windows\\system32\\tool",
      "C:\\windows\\system32\\tool.cmd",
      "C:\\windows\\system32\\tool.exe",
  };
  {
    // This scope has no files, so all nine candidates are probed and the lookup reports Missing.
    ScopedFakePlatform none;
    EXPECT_EQ(LocateProgram("tool"), ProgramLookup::Missing);
    EXPECT_EQ(none.fake.probedPaths, candidates);
  }
  // With one candidate present the search stops there.
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Each iteration needs its own platform so that probedPaths starts empty and holds only this
    // lookup.
    ScopedFakePlatform one;
    one.fake.AddFile(candidates[i]);
    EXPECT_EQ(LocateProgram("tool"), ProgramLookup::Run) << candidates[i];
    EXPECT_EQ(one.fake.probedPaths,
              std::vector<std::string>(candidates.begin(), candidates.begin() + i + 1));
  }
}

// Only the folder exists at first, so the lookup misses. The fifth probe shows the windows folder
// is joined to the full path without any check for a drive.
TEST_F(LocateProgramTest, FolderCandidatesAreJoinedEvenToAFullPath) {
  sys_.fake.AddFolder("C:\\Program Files\\App");
  EXPECT_EQ(LocateProgram("C:\\Program Files\\App\\setup.exe"), ProgramLookup::Missing);
  EXPECT_EQ(sys_.fake.probedPaths[4], "C:\\windows\\C:\\Program Files\\App\\setup.exe");
  sys_.fake.AddFile("C:\\Program Files\\App\\setup.exe");
  EXPECT_EQ(LocateProgram("C:\\Program Files\\App\\setup.exe"), ProgramLookup::Run);
}

// The same relative name fails until the fake's current directory is the folder that holds the
// file.
TEST_F(LocateProgramTest, UsesTheCurrentDirectory) {
  sys_.fake.AddFile("C:\\Apps\\setup.exe");
  EXPECT_EQ(LocateProgram("setup"), ProgramLookup::Missing);
  sys_.fake.SetCurrentDirectory("C:\\Apps");
  EXPECT_EQ(LocateProgram("setup"), ProgramLookup::Run);
}

// A trailing backslash, the text "nofound" anywhere in the part, or an empty part gives Skip
// before any probing. The files added here prove that nothing was looked up, because probedPaths
// stays empty.
TEST_F(LocateProgramTest, NothingToRunIsSkippedWithoutLooking) {
  sys_.fake.AddFile("C:\\Images\\APPABCDE\\nofound");
  sys_.fake.AddFile("C:\\Images\\APPABCDE\\mynofoundtool.exe");
  for (const char* part : {"C:\\Images\\APPABCDE\\", "C:\\Images\\APPABCDE\\nofound",
                           "C:\\Images\\APPABCDE\\mynofoundtool.exe", ""}) {
    EXPECT_EQ(LocateProgram(part), ProgramLookup::Skip) << part;
  }
  EXPECT_TRUE(sys_.fake.probedPaths.empty());
  // The sentinel test is case-sensitive.
  sys_.fake.AddFile("C:\\NoFound.exe");
  // "NoFound" differs only in case, so it is probed and found like any other name.
  EXPECT_EQ(LocateProgram("C:\\NoFound.exe"), ProgramLookup::Run);
}

}  // namespace
}  // namespace tarvolin
