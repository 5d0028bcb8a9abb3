/*
 * Tests the readers of Tarvolin.ini in g_programFolder and of an application's .dta file, using
 * fake files built in SetUp. A value that is missing comes back as the text "nofound", and IsSet
 * treats that sentinel like an empty value. Values are cut to fixed lengths. ExpandEnvVar replaces
 * at most one %NAME% pair.
 */
#include "script/script_file.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace tarvolin {
namespace {

using testing::ScopedFakePlatform;

class ScriptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_programFolder = "C:\\Tarvolin";
    sys_.fake.AddFile("C:\\Tarvolin\\Tarvolin.ini",
                      "[general]\n"
                      "show=1\n"
                      "empty=\n"
                      "literal=nofound\n"
                      "long=" + std::string(400, 'x') + "\n"
                      "[command 1]\n"
                      "cmd_name=setup.exe /s\n"
                      "[command1]\n"
                      "cmd_name=wrong\n");
    sys_.fake.AddFile("C:\\Images\\DTA\\ABCDE123.dta",
                      "[App]\n"
                      "Exe_File1=setup.exe\n"
                      "CmdLine1=/s\n"
                      "Exe_File2=update.msi\n"
                      "Exe_File3=tool.exe\n"
                      "CmdLine3=" + std::string(60, 'a') + "\n"
                      "Exe_File4=\n"
                      "CmdLine4=/x\n");
  }
  ScopedFakePlatform sys_;
};

TEST_F(ScriptFileTest, GeneralAndCommandValuesWithTheirSentinelAndCut) {
  EXPECT_EQ(GetGeneralValue("show"), "1");
  EXPECT_EQ(GetGeneralValue("missing"), "nofound");
  // The 400-character value comes back cut to 299 characters.
  EXPECT_EQ(GetGeneralValue("long"), std::string(299, 'x'));
  // Only "[command 1]", with the space, is read for command 1; the "[command1]" section's "wrong"
  // is never returned.
  EXPECT_EQ(GetCommandValue("cmd_name", "1"), "setup.exe /s");
  EXPECT_EQ(GetCommandValue("cmd_name", "2"), "nofound");
  // Lookups go to Tarvolin.ini in g_programFolder, so a folder without that file makes every
  // lookup return the sentinel.
  g_programFolder = "C:\\Elsewhere";
  EXPECT_EQ(GetGeneralValue("show"), "nofound");
}

TEST_F(ScriptFileTest, AppCommandsJoinFolderProgramAndCutArguments) {
  const CString dta = "C:\\Images\\DTA\\ABCDE123.dta";
  const CString base = "C:\\Images\\APPABCDE\\";
  EXPECT_EQ(GetAppCommand("1", dta, base), "C:\\Images\\APPABCDE\\setup.exe /s");
  EXPECT_EQ(GetAppCommand("2", dta, base), "C:\\Images\\APPABCDE\\update.msi");
  // The 60-character CmdLine3 is cut to 49 characters and joined to the program with one space.
  EXPECT_EQ(GetAppCommand("3", dta, base), "C:\\Images\\APPABCDE\\tool.exe " + std::string(49, 'a'));
  // An empty Exe_File4 still yields the base folder, a space and the arguments.
  EXPECT_EQ(GetAppCommand("4", dta, base), "C:\\Images\\APPABCDE\\ /x");
  // With no Exe_File5 the sentinel itself is appended to the folder.
  EXPECT_EQ(GetAppCommand("5", dta, base), "C:\\Images\\APPABCDE\\nofound");
}

TEST_F(ScriptFileTest, ExpandEnvVarExpandsOnlyTheFirstVariable) {
  sys_.fake.SetEnv("SystemRoot", "C:\\Windows");
  sys_.fake.SetEnv("TEMP", "C:\\Temp");
  struct Case { const char* in; const char* out; } cases[] = {
      {"abc", "abc"},
      {"%SystemRoot%\\system32\\drivers\\x.sys", "C:\\Windows\\system32\\drivers\\x.sys"},
      {"C:\\%TEMP%\\a.txt", "C:\\Temp\\a.txt"},
      {"%NOSUCHVAR%\\x", "\\x"},
      {"x%TEMP", "TEMP"},
      {"%TEMP%\\%TEMP%", "C:\\Temp\\%TEMP%"},
      {"%%rest", "rest"},
  };
  // An unknown or empty name expands to nothing; text before an unclosed % is dropped, as "x%TEMP"
  // gives "TEMP"; only the first pair is replaced, so a second %TEMP% stays as written.
  for (const Case& c : cases) EXPECT_EQ(ExpandEnvVar(c.in), c.out) << c.in;
}

TEST_F(ScriptFileTest, IsSetRejectsOnlyTheSentinelAndEmpty) {
  EXPECT_FALSE(IsSet(GetGeneralValue("empty")));
  EXPECT_FALSE(IsSet(GetGeneralValue("literal")));
  EXPECT_FALSE(IsSet(GetGeneralValue("missing")));
  EXPECT_TRUE(IsSet(GetGeneralValue("show")));
  // Only the exact lowercase sentinel counts as unset; a single space and "Nofound" are both set.
  EXPECT_TRUE(IsSet(" "));
  EXPECT_TRUE(IsSet("Nofound"));
}

}  // namespace
}  // namespace tarvolin
