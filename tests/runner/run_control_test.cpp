#include "app/run_control.h"

#include <gtest/gtest.h>

#include <regex>

#include "runner_fixture.h"
#include "app/lumet_app.h"

namespace tarvolin {
namespace {

using testing::FakePlatform;
using testing::RunnerTest;

constexpr const char* kMissingScript =
    "You must provide a Tarvolin.ini file in the same folder as Tarvolin.exe";

class RunControlTest : public RunnerTest {
 protected:
  RunControlTest() {
    FakePlatform::VersionResource own;
    own.translations = {{0x0000, 1200}, {0x0409, 1200}};
    own.strings["\\StringFileInfo\\000004b0\\FileVersion"] = "1, 0, 1, 5";
    fake().SetVersionResource("C:\\Tarvolin\\Tarvolin.exe", own);
    fake().AddFolder("C:\\Tarvolin");
  }

  void WriteScript(const std::string& general) {
    fake().AddFile("C:\\Tarvolin\\Tarvolin.ini", "[general]\n" + general);
  }

  // The log's entries without their stamps (the leading empty ones kept).
  const std::regex kStamp{"^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:[ \\d]{2}\\d - "};
  std::vector<std::string> LogEntries(const std::string& path = kDefaultLogPath) {
    std::vector<std::string> entries;
    std::string text = fake().FileContents(path);
    size_t start = 0;
    while (true) {
      size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      line = std::regex_replace(line, kStamp, "");
      entries.push_back(line);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return entries;
  }
};

TEST_F(RunControlTest, MissingScriptShowsBoxWritesThreeLinesAndExitsMinusOne) {
  EXPECT_EQ(RunProgram(), -1);
  ASSERT_EQ(fake().Boxes().size(), 1u);
  EXPECT_EQ(fake().Boxes()[0].text, kMissingScript);
  EXPECT_EQ(fake().Boxes()[0].title, "Tarvolin");
  EXPECT_EQ(fake().Boxes()[0].type, 0x30u) << "OK with the warning icon";
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"", "", "Tarvolin 1. 0. 1. 5 starts",
                                                     std::string(25, ' ') + "1 error", kMissingScript,
                                                     "Tarvolin.exe exit"}));
  EXPECT_TRUE(fake().Started().empty()) << "no restart after a fatal error";
  EXPECT_EQ(fake().events.back(), "exit: -1");
}

TEST_F(RunControlTest, CompleteRunEndsWithClosingLineAndExitCodeZero) {
  WriteScript("logFile=C:\\Logs\n");
  fake().AddFolder("C:\\Logs");
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(fake().events.front(), "cwd: C:\\Tarvolin");
  EXPECT_EQ(fake().CurrentDirectory(), "C:\\Tarvolin");
  std::vector<std::string> entries = LogEntries("C:\\Logs\\Tarvolin.log");
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[2], "Tarvolin 1. 0. 1. 5 starts");
  EXPECT_EQ(entries.back(), "Tarvolin 1. 0. 1. 5 completes successfully");
  EXPECT_FALSE(g_logFile.IsOpen()) << "closed at the end of the run";
  EXPECT_FALSE(fake().HasFile(kDefaultLogPath));
  EXPECT_TRUE(fake().Boxes().empty());
}

TEST_F(RunControlTest, RestartRunsHiddenBeforeTheClosingLineOnlyForExactlyOne) {
  for (const char* value : {"0", "01", "yes", "true", "2", " 1x", ""}) {
    WriteScript(std::string("reboot=") + value + "\n");
    EXPECT_EQ(RunProgram(), 0) << value;
    EXPECT_TRUE(fake().Started().empty()) << "reboot=" << value;
  }

  WriteScript("reboot=1\n");
  fake().RemoveFile(kDefaultLogPath);
  std::string logWhileRestarting;
  FakePlatform::ChildBehaviour restart;
  restart.onRun = [&] { logWhileRestarting = fake().FileContents(kDefaultLogPath); };
  fake().SetChild("shutdown -r -t 00", restart);
  EXPECT_EQ(RunProgram(), 0);
  ASSERT_EQ(fake().Started().size(), 1u);
  EXPECT_EQ(fake().Started()[0].commandLine, "shutdown -r -t 00");
  EXPECT_EQ(fake().Started()[0].showWindow, kSwHide);
  EXPECT_EQ(logWhileRestarting.find("completes successfully"), std::string::npos)
      << "the closing line follows the restart";
  EXPECT_EQ(LogEntries().back(), "Tarvolin 1. 0. 1. 5 completes successfully");
}

TEST_F(RunControlTest, DtaSwitchHandsTheRunToBatchMode) {
  WriteScript("dta=1\nApplication description=Main\n");
  RunProgram();
  for (const std::string& entry : LogEntries()) {
    EXPECT_EQ(entry.find("Tarvolin.ini will start"), std::string::npos)
        << "the main script's commands do not run in dta mode";
  }
}

TEST_F(RunControlTest, CopyUnderAnotherNameFindsTheScriptBesideIt) {
  fake().SetModulePath("C:\\Apps\\Pack\\Setup.exe");
  fake().AddFile("C:\\Apps\\Pack\\Tarvolin.ini", "[general]\n");
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(g_programFolder, "C:\\Apps\\Pack");
  EXPECT_EQ(fake().CurrentDirectory(), "C:\\Apps\\Pack");
  std::vector<std::string> entries = LogEntries();
  EXPECT_EQ(entries[2], "Tarvolin  starts") << "the version is read from Tarvolin.exe only";
  EXPECT_EQ(entries.back(), "Tarvolin  completes successfully");
}

TEST_F(RunControlTest, ProgramFolderIsThePathUpToTheLastBackslash) {
  struct Case { const char* module; const char* folder; } cases[] = {
      {"C:\\Tarvolin\\Tarvolin.exe", "C:\\Tarvolin"},
      {"C:\\Apps\\Pack\\Setup.exe", "C:\\Apps\\Pack"},
      {"C:\\Tarvolin.exe", "C:"},
      {"Tarvolin.exe", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramFolderOf(c.module), c.folder) << c.module;
}

TEST_F(RunControlTest, AboutCommandShowsDialog100AndOtherCommandsAreNotHandled) {
  EXPECT_TRUE(theApp.OnCmdMsg(ID_APP_ABOUT));
  EXPECT_EQ(fake().events, std::vector<std::string>{"dialog: 100"});
  EXPECT_FALSE(theApp.OnCmdMsg(57665));
  EXPECT_EQ(fake().events.size(), 1u);
}

}  // namespace
}  // namespace tarvolin
