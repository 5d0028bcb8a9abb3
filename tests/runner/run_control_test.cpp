/*
 * Runs the whole program through RunProgram on a fake platform. It finds Tarvolin.ini beside the
 * running module and makes that folder current. It opens a log in the default place or in the
 * logFile folder, writes start and closing lines carrying the version from Tarvolin.exe's
 * resource, and returns 0, or -1 after a fatal error. The tests also cover the hidden restart, the
 * dta switch, the about command, refusing a log name held by a link, and leaving out boxes where
 * no user can answer them.
 */
#include "app/run_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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
  // The resource's FileVersion "1, 0, 1, 5" shows up in the log as "1. 0. 1. 5", with each comma
  // turned into a period.
  RunControlTest() {
    FakePlatform::VersionResource own;
    own.translations = {{0x0000, 1200}, {0x0409, 1200}};
    own.strings["\\StringFileInfo\\000004b0\\FileVersion"] = "1, 0, 1, 5";
    fake().SetVersionResource("C:\\Tarvolin\\Tarvolin.exe", own);
    fake().AddFolder("C:\\Tarvolin");
  }

  void WriteScript(const std::string& general) {
    // Every script starts with the [general] header, and the settings the tests pass follow it.
    fake().AddFile("C:\\Tarvolin\\Tarvolin.ini", "[general]\n" + general);
  }

  // The log's entries without their stamps (the leading empty ones kept).
  const std::regex kStamp{"^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:[ \\d]{2}\\d - "};
  // Splits the log on CRLF and keeps the text after the last one as the final entry. The stamp
  // pattern is a slashed date, a time, a three-character field of digits padded with spaces, and "
  // - ".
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
  // The file begins with two line breaks, and the error line is padded with 25 spaces before "1
  // error".
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"", "", "Tarvolin 1. 0. 1. 5 starts",
                                                     std::string(25, ' ') + "1 error", kMissingScript,
                                                     "Tarvolin.exe exit"}));
  EXPECT_TRUE(fake().Started().empty()) << "no restart after a fatal error";
  // The platform also receives the exit code -1, not only the caller.
  EXPECT_EQ(fake().events.back(), "exit: -1");
}

TEST_F(RunControlTest, CompleteRunEndsWithClosingLineAndExitCodeZero) {
  WriteScript("logFile=C:\\Logs\n");
  fake().AddFolder("C:\\Logs");
  EXPECT_EQ(RunProgram(), 0);
  // Changing to the program folder is the run's first platform event.
  EXPECT_EQ(fake().events.front(), "cwd: C:\\Tarvolin");
  EXPECT_EQ(fake().CurrentDirectory(), "C:\\Tarvolin");
  std::vector<std::string> entries = LogEntries("C:\\Logs\\Tarvolin.log");
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[2], "Tarvolin 1. 0. 1. 5 starts");
  EXPECT_EQ(entries.back(), "Tarvolin 1. 0. 1. 5 completes successfully");
  EXPECT_FALSE(g_logFile.IsOpen()) << "closed at the end of the run";
  // With logFile set, nothing is written at the default log path.
  EXPECT_FALSE(fake().HasFile(kDefaultLogPath));
  EXPECT_TRUE(fake().Boxes().empty());
}

TEST_F(RunControlTest, RestartRunsHiddenBeforeTheClosingLineOnlyForExactlyOne) {
  // Only the exact text 1 asks for a restart; a leading zero, words, other digits, padding and an
  // empty value do not.
  for (const char* value : {"0", "01", "yes", "true", "2", " 1x", ""}) {
    WriteScript(std::string("reboot=") + value + "\n");
    EXPECT_EQ(RunProgram(), 0) << value;
    EXPECT_TRUE(fake().Started().empty()) << "reboot=" << value;
  }

  WriteScript("reboot=1\n");
  // Removed so the loop's earlier runs leave no closing line behind for the snapshot below.
  fake().RemoveFile(kDefaultLogPath);
  std::string logWhileRestarting;
  FakePlatform::ChildBehaviour restart;
  // Takes a snapshot of the log while the restart command is running.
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
  // The running module is now Setup.exe in another folder, so the program folder and the script
  // come from there.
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
  // The folder is everything before the last backslash: a file in a drive's root gives C:, and a
  // name without a backslash gives an empty folder.
  for (const Case& c : cases) EXPECT_EQ(ProgramFolderOf(c.module), c.folder) << c.module;
}

TEST_F(RunControlTest, AboutCommandShowsDialog100AndOtherCommandsAreNotHandled) {
  // The about command is handled by showing dialog 100; the other id tried, 57665, is reported
  // unhandled and raises no event.
  EXPECT_TRUE(theApp.OnCmdMsg(ID_APP_ABOUT));
  EXPECT_EQ(fake().events, std::vector<std::string>{"dialog: 100"});
  EXPECT_FALSE(theApp.OnCmdMsg(57665));
  EXPECT_EQ(fake().events.size(), 1u);
}

// What a planter may leave at the log's name, and what a run does with it:
// it logs only into a plain file of its own and otherwise runs on without a
// log, the planter's target untouched and no file made at the name.
TEST_F(RunControlTest, LogNameHeldByALinkMeansNoLogAndTheRunGoesOn) {
  using Kind = FakePlatform::LinkKind;
  // Lives outside every case folder, so a run that wrote through a planted link would change its
  // contents.
  constexpr const char* kTarget = "C:\\Secret\\target.txt";
  // Has the log's own file name in another folder, so the run must refuse even a final path whose
  // file name matches.
  constexpr const char* kOther = "C:\\Other\\Tarvolin.log";
  struct Case {
    const char* what;
    std::function<void(FakePlatform&, const std::string& log)> plant;
    bool logs;
  } cases[] = {
      {"nothing", [](FakePlatform&, const std::string&) {}, true},
      {"plain file", [](FakePlatform& f, const std::string& log) { f.AddFile(log, "before"); }, true},
      {"file with a second link", [](FakePlatform& f, const std::string& log) {
         // The file itself is plain and at the right path, yet a second hard link to it elsewhere
         // makes the run refuse it.
         f.AddFile(log, "before");
         f.PlantLink("C:\\Secret\\alias.txt", Kind::Hard, log);
       }, false},
      {"hard link to a file elsewhere",
       [](FakePlatform& f, const std::string& log) { f.PlantLink(log, Kind::Hard, kTarget); }, false},
      {"handle whose final path is elsewhere",
       [](FakePlatform& f, const std::string& log) { f.PlantLink(log, Kind::Followed, kTarget); }, false},
      {"handle whose final path is another folder's Tarvolin.log",
       [](FakePlatform& f, const std::string& log) { f.PlantLink(log, Kind::Followed, kOther); }, false},
      {"reparse point", [](FakePlatform& f, const std::string& log) { f.PlantLink(log, Kind::ReparsePoint, kTarget); },
       false},
      {"dangling link followed",
       [](FakePlatform& f, const std::string& log) { f.PlantLink(log, Kind::Followed, "C:\\Secret\\none.txt"); },
       false},
      {"dangling reparse point",
       [](FakePlatform& f, const std::string& log) { f.PlantLink(log, Kind::ReparsePoint, "C:\\Secret\\none.txt"); },
       false},
  };
  // Each case gets its own folder, C:\Case1 and on, so one case's plant cannot meet another's.
  int n = 0;
  for (const Case& c : cases) {
    ResetProcessState();
    const std::string folder = "C:\\Case" + std::to_string(++n);
    const std::string log = folder + "\\Tarvolin.log";
    fake().AddFolder(folder);
    // The targets are rewritten and none.txt removed before every case, so each dangling link
    // points nowhere and each check starts from known contents.
    fake().AddFile(kTarget, "target");
    fake().AddFile(kOther, "other");
    fake().RemoveFile("C:\\Secret\\none.txt");
    c.plant(fake(), log);
    // Whatever the plant left at the log name is captured here, to show it is later either
    // extended or untouched.
    const std::string before = fake().FileContents(log);
    WriteScript("logFile=" + folder + "\n");

    EXPECT_EQ(RunProgram(), 0) << c.what;
    EXPECT_TRUE(fake().Boxes().empty()) << c.what;
    EXPECT_EQ(fake().FileContents(kTarget), "target") << c.what;
    EXPECT_EQ(fake().FileContents(kOther), "other") << c.what;
    EXPECT_FALSE(fake().HasFile("C:\\Secret\\none.txt")) << c.what;
    EXPECT_EQ(g_logOpen, c.logs) << c.what;
    if (c.logs) {
      std::string written = fake().FileContents(log);
      // The old contents must survive as the start of the file, so the log is appended to and not
      // replaced.
      ASSERT_EQ(written.compare(0, before.size(), before), 0) << c.what;
      EXPECT_EQ(LogEntries(log)[2], "Tarvolin 1. 0. 1. 5 starts") << c.what;
      EXPECT_EQ(LogEntries(log).back(), "Tarvolin 1. 0. 1. 5 completes successfully") << c.what;
    } else {
      EXPECT_EQ(fake().FileContents(log), before) << c.what;
    }
  }
  EXPECT_FALSE(fake().HasFile(kDefaultLogPath)) << "no fallback to the default folder";
}

// Where no user can answer a box, every box is passed over as answered with
// OK: the run's log lines, their order and its exit code stay the same.
TEST_F(RunControlTest, BoxesOnlyWhereAUserCanAnswerThemAndTheRunIsTheSameEitherWay) {
  // Boxes appear only when the window station is visible and the session id is known and not 0.
  struct Case {
    const char* what;
    bool stationVisible;
    std::optional<uint32_t> session;
    bool shown;
  } cases[] = {
      {"interactive", true, 1u, true},
      {"a service's window station", false, 1u, false},
      {"session 0", true, 0u, false},
      {"session unknown", true, std::nullopt, false},
      {"both", false, 0u, false},
  };
  // The command's program must exist for the step-by-step run to start it.
  fake().AddFile("C:\\Tarvolin\\run.exe");
  std::vector<std::string> stepLog, fatalLog;
  for (const Case& c : cases) {
    fake().SetWindowStationVisible(c.stationVisible);
    fake().SetSessionId(c.session);
    size_t boxes = fake().Boxes().size();

    ResetProcessState();
    fake().RemoveFile(kDefaultLogPath);
    WriteScript("stepByStep=1\nApplication description=Pack\n[command 1]\ncmd_name=run.exe\n");
    EXPECT_EQ(RunProgram(), 0) << c.what;
    // The step-by-step run shows four boxes when a user can answer and none otherwise.
    EXPECT_EQ(fake().Boxes().size() - boxes, c.shown ? 4u : 0u) << c.what;
    // The first case's log becomes the reference that every later case must match exactly.
    if (stepLog.empty()) stepLog = LogEntries();
    EXPECT_EQ(LogEntries(), stepLog) << c.what;

    ResetProcessState();
    fake().RemoveFile(kDefaultLogPath);
    // Without the script the run is fatal and shows its single box.
    fake().RemoveFile("C:\\Tarvolin\\Tarvolin.ini");
    boxes = fake().Boxes().size();
    EXPECT_EQ(RunProgram(), -1) << c.what;
    EXPECT_EQ(fake().Boxes().size() - boxes, c.shown ? 1u : 0u) << c.what;
    if (fatalLog.empty()) fatalLog = LogEntries();
    EXPECT_EQ(LogEntries(), fatalLog) << c.what;

    fake().events.clear();
    // The about command still counts as handled when its dialog is left out.
    EXPECT_TRUE(theApp.OnCmdMsg(ID_APP_ABOUT)) << c.what;
    EXPECT_EQ(fake().events, c.shown ? std::vector<std::string>{"dialog: 100"} : std::vector<std::string>{})
        << c.what;
  }
  EXPECT_EQ(fatalLog.size(), 6u) << "start line, error line, text, exit line";
}

}  // namespace
}  // namespace tarvolin
