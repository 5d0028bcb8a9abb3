/*
 * Tests RunCommands, which reads a script, announces it, walks the numbered command sections,
 * checks each command's gates, then locates and starts its program while writing a numbered log.
 * RunLogFixture supplies the fake platform, the log and the global error counters. This fixture
 * seeds the fake with files, an environment variable and a registry key. When the run ends the
 * process, the fake throws ProcessExit, which the Run helpers catch and turn into an exit code.
 * Tests compare log texts, message-box texts, the fake's recorded events and the processes it was
 * asked to start.
 */
#include "sequencer/command_sequencer.h"

#include <gtest/gtest.h>

#include "run_log_fixture.h"

namespace tarvolin {
namespace {

using testing::ProcessExit;
using Lines = std::vector<std::string>;

class CommandSequencerTest : public testing::RunLogFixture {
 protected:
  // run.exe under C:\Tarvolin lets the "run.exe" commands be found. present.txt, DRIVE and the
  // Present key give the gates something real to find or miss.
  CommandSequencerTest() {
    fake.AddFile("C:\\Tarvolin\\run.exe");
    fake.AddFile("C:\\present.txt");
    fake.SetEnv("DRIVE", "C:\\");
    fake.AddRegistryKey(RegistryRoot::LocalMachine, "SOFTWARE\\Present");
  }

  // Each call replaces the main script, and the next RunMain reads the latest text, so one test
  // can run several scripts in turn.
  void Script(const std::string& text) { fake.AddFile("C:\\Tarvolin\\Tarvolin.ini", text); }

  // Runs the main script; returns the exit code when the run ends the
  // process, or nothing when RunCommands returns.
  std::optional<int> RunMain(bool show = false, bool stepByStep = false) {
    try {
      // false selects main-script mode. Commands come from this script, and the description is
      // read from the "Application description" key of "general".
      RunCommands(false, show, stepByStep, MainScriptPath(), g_programFolder, "general",
                  "Application description");
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return std::nullopt;
  }

  std::optional<int> RunDta(const std::string& dtaPath, const std::string& baseFolder) {
    try {
      // true selects DTA mode. The description comes from the dta file's "App" section and
      // "Description" key, and programs are resolved against baseFolder.
      RunCommands(true, false, false, dtaPath, baseFolder, "App", "Description");
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return std::nullopt;
  }

  // These are the three lines a command that starts and returns 0 leaves. For example, Ran("2",
  // "run.exe") gives "2: \"run.exe\" will start", "2: \"run.exe\" is completed" and "2: return
  // value is 0".
  static Lines Ran(const std::string& number, const std::string& commandLine) {
    return {number + ": \"" + commandLine + "\" will start",
            number + ": \"" + commandLine + "\" is completed", number + ": return value is 0"};
  }
};

// Concatenates the groups in the given order, so expected logs can be written as consecutive runs
// of lines.
Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A missing description key announces "nofound", and an empty one announces "". Message boxes
// appear only in the first run, the only one with stepByStep set.
TEST_F(CommandSequencerTest, AnnouncesTheScriptWithItsDescriptionAndTail) {
  Script("[general]\nApplication description=Expander driver package\nmaxCmdNum=0\n");
  EXPECT_EQ(RunMain(false, true), std::nullopt);
  Script("[general]\nmaxCmdNum=0\n");
  RunMain();
  Script("[general]\nApplication description=\nmaxCmdNum=0\n");
  RunMain();

  EXPECT_EQ(LogTexts(), (Lines{
                            "\"Expander driver package\" in Tarvolin.ini will start",
                            "\"Expander driver package\" in Tarvolin.ini is completed",
                            "\"nofound\" in Tarvolin.ini will start",
                            "\"nofound\" in Tarvolin.ini is completed",
                            "\"\" in Tarvolin.ini will start",
                            "\"\" in Tarvolin.ini is completed",
                        }));
  EXPECT_EQ(fake.BoxTexts(), (Lines{"\"Expander driver package\" in Tarvolin.ini will start",
                                    "\"Expander driver package\" in Tarvolin.ini is completed"}));
}

// The recorded events fix the order: the script box, then the change of folder, the command box,
// the start, the wait, a 10 ms sleep, the closing command box and finally the script box. With
// show set, the window is started with kSwShow.
TEST_F(CommandSequencerTest, StepByStepBoxesInTheirOrderAroundACommand) {
  Script("[general]\nApplication description=Pack\n[command 1]\ncmd_name=run.exe /x\n");
  RunMain(true, true);
  EXPECT_EQ(fake.events, (Lines{
                             "box: \"Pack\" in Tarvolin.ini will start",
                             "cwd: C:\\Tarvolin",
                             "box: \"run.exe /x\" will start",
                             "start: run.exe /x",
                             "wait",
                             "sleep: 10",
                             "box: \"run.exe /x\" is completed",
                             "box: \"Pack\" in Tarvolin.ini is completed",
                         }));
  ASSERT_EQ(fake.Started().size(), 1u);
  EXPECT_EQ(fake.Started()[0].showWindow, kSwShow);
}

// The expected lists show the following. An absent, empty or "nofound" maxCmdNum runs numbers up
// to 15 and leaves 16 out. " 5x" is read as 5. "0", "-4" and "abc" run nothing.
TEST_F(CommandSequencerTest, HighestCommandNumberAndSparseNumbers) {
  // Commands exist under 1, 2, 5, 15 and 16; the others have no cmd_name.
  const std::string commands =
      "[command 1]\ncmd_name=run.exe /1\n"
      "[command 2]\ncmd_name=run.exe /2\n"
      "[command 3]\ncheckFile=C:\\absent.txt\n"
      "[command 5]\ncmd_name=run.exe /5\n"
      "[command 15]\ncmd_name=run.exe /15\n"
      "[command 16]\ncmd_name=run.exe /16\n";
  struct Case {
    const char* setting;  // nullptr: no maxCmdNum key
    Lines started;
  } cases[] = {
      {nullptr, {"run.exe /1", "run.exe /2", "run.exe /5", "run.exe /15"}},
      {"", {"run.exe /1", "run.exe /2", "run.exe /5", "run.exe /15"}},
      {"nofound", {"run.exe /1", "run.exe /2", "run.exe /5", "run.exe /15"}},
      {"3", {"run.exe /1", "run.exe /2"}},
      {" 5x", {"run.exe /1", "run.exe /2", "run.exe /5"}},
      {"16", {"run.exe /1", "run.exe /2", "run.exe /5", "run.exe /15", "run.exe /16"}},
      {"0", {}},
      {"-4", {}},
      {"abc", {}},
  };
  for (const Case& c : cases) {
    std::string general = "[general]\n";
    if (c.setting != nullptr) general += std::string("maxCmdNum=") + c.setting + "\n";
    Script(general + commands);
    // The fake and the log build up across iterations, so counts are taken first and only this
    // run's share is compared.
    size_t startedBefore = fake.Started().size();
    size_t linesBefore = Log().size();
    EXPECT_EQ(RunMain(), std::nullopt);

    Lines started;
    for (size_t i = startedBefore; i < fake.Started().size(); ++i) {
      started.push_back(fake.Started()[i].commandLine);
    }
    EXPECT_EQ(started, c.started) << (c.setting ? c.setting : "(absent)");
    // S1, S2 and three lines per started command: numbers without a command
    // line leave nothing in the log, gates included.
    EXPECT_EQ(Log().size() - linesBefore, 2 + 3 * c.started.size());
  }
  // Command 3 has a gate but no cmd_name, so its gate is never checked and no error is counted.
  EXPECT_EQ(g_errorCount, 0);
}

// Gates are checked in the fixed order checkFile, checkNoFile, checkReg, checkNoReg, whatever
// their order in the script. Only the first failure is logged, after an error line, and the
// command is skipped. A %VAR% that expands to nothing, or the value "nofound", sets no gate.
TEST_F(CommandSequencerTest, GatesInOrderReportOnlyTheFirstFailure) {
  const std::string error = ErrorLine(1);
  const std::string k1 = "1: file \"C:\\absent.txt\" doesn't exist and \"run.exe /x\" will be skipped";
  const std::string k2 = "1: file \"C:\\present.txt\" exists and \"run.exe /x\" will be skipped";
  const std::string k3 =
      "1: registry \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent,Version\" doesn't exist and \"run.exe /x\" "
      "will be skipped";
  const std::string k4 =
      "1: registry \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Present\" exists and \"run.exe /x\" will be skipped";
  struct Case {
    const char* keys;
    Lines lines;
  } cases[] = {
      {"checkFile=C:\\absent.txt\n", {error, k1}},
      {"checkFile=%DRIVE%present.txt\n", Ran("1", "run.exe /x")},
      {"checkFile=%NOSUCHVAR%\n", Ran("1", "run.exe /x")},  // expands to nothing: no gate
      {"checkFile=nofound\n", Ran("1", "run.exe /x")},
      {"checkNoFile=%DRIVE%present.txt\n", {error, k2}},
      {"checkNoFile=C:\\absent.txt\n", Ran("1", "run.exe /x")},
      {"checkReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent,Version\n", {error, k3}},
      {"checkReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Present\n", Ran("1", "run.exe /x")},
      {"checkNoReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Present\n", {error, k4}},
      {"checkNoReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent\n", Ran("1", "run.exe /x")},
      {"checkNoReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Present\ncheckReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent,Version\n",
       {error, k3}},
      {"checkReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent,Version\ncheckNoFile=C:\\present.txt\n"
       "checkFile=C:\\absent.txt\n",
       {error, k1}},
      {"checkReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent,Version\ncheckNoFile=C:\\present.txt\n",
       {error, k2}},
  };
  for (const Case& c : cases) {
    // The counter is reset so that each case's first error is ErrorLine(1).
    g_errorCount = 0;
    Script(std::string("[command 1]\ncmd_name=run.exe /x\n") + c.keys);
    size_t before = Log().size();
    EXPECT_EQ(RunMain(), std::nullopt);
    Lines texts = LogTexts();
    // The first and last lines are dropped: the script's start and completion announcements.
    EXPECT_EQ(Lines(texts.begin() + before + 1, texts.end() - 1), c.lines) << c.keys;
  }
}

// A quit command whose gate fails is only skipped and the run goes on to command 2.
TEST_F(CommandSequencerTest, QuitCommandGatesAndTheirErrorLines) {
  const std::string k1 = "file \"C:\\absent.txt\" doesn't exist and \"";
  const std::string k2 = "file \"C:\\present.txt\" exists and \"";
  const std::string k3 = "registry \"HKEY_CURRENT_USER\\Nothing\" doesn't exist and \"";
  struct Case {
    const char* keys;
    Lines lines;
  } cases[] = {
      // Only the exact "errorQuit" leaves out the error line, and only for the file gates.
      {"cmd_name=errorQuit\ncheckFile=C:\\absent.txt\n", {"1: " + k1 + "errorQuit\" will be skipped"}},
      {"cmd_name=errorQuit\ncheckNoFile=C:\\present.txt\n",
       {"1: " + k2 + "errorQuit\" will be skipped"}},
      {"cmd_name=errorquit\ncheckFile=C:\\absent.txt\n",
       {ErrorLine(1), "1: " + k1 + "errorquit\" will be skipped"}},
      {"cmd_name=errorquit\ncheckNoFile=C:\\present.txt\n",
       {ErrorLine(1), "1: " + k2 + "errorquit\" will be skipped"}},
      {"cmd_name=errorQuit\ncheckReg=HKEY_CURRENT_USER\\Nothing\n",
       {ErrorLine(1), "1: " + k3 + "errorQuit\" will be skipped"}},
  };
  for (const Case& c : cases) {
    g_errorCount = 0;
    // Command 2 follows every quit case to prove the run continues after the skip.
    Script(std::string("[command 1]\n") + c.keys + "[command 2]\ncmd_name=run.exe\n");
    size_t before = Log().size();
    EXPECT_EQ(RunMain(), std::nullopt) << c.keys;  // the run goes on
    Lines texts = LogTexts();
    Lines expected = Join({c.lines, Ran("2", "run.exe")});
    EXPECT_EQ(Lines(texts.begin() + before + 1, texts.end() - 1), expected) << c.keys;
  }
}

// Both spellings end the run with -1 once their gates pass. The earlier skips keep counting, so
// the quit gets ErrorLine(3) and g_errorNumber becomes "3". No completion line is written and
// command 4 never starts.
TEST_F(CommandSequencerTest, QuitCommandReachedEndsTheRunAndErrorsCountOn) {
  for (const char* word : {"errorQuit", "errorquit"}) {
    g_errorCount = 0;
    Script(std::string("[command 1]\ncmd_name=run.exe /x\ncheckFile=C:\\absent.txt\n") +
           "[command 2]\ncmd_name=run.exe /y\ncheckNoFile=C:\\present.txt\n" +
           "[command 3]\ncmd_name=" + word + "\ncheckNoFile=C:\\absent.txt\n" +
           "[command 4]\ncmd_name=run.exe /z\n");
    size_t before = Log().size();
    EXPECT_EQ(RunMain(), -1) << word;

    auto log = Log();
    Lines texts;
    for (size_t i = before; i < log.size(); ++i) texts.push_back(log[i].text);
    EXPECT_EQ(texts, (Lines{
                         "\"nofound\" in Tarvolin.ini will start",
                         ErrorLine(1),
                         "1: file \"C:\\absent.txt\" doesn't exist and \"run.exe /x\" will be skipped",
                         ErrorLine(2),
                         "2: file \"C:\\present.txt\" exists and \"run.exe /y\" will be skipped",
                         ErrorLine(3),
                         "3: Tarvolin.exe will exit due to some requirements not satiffied",
                     }));
    EXPECT_EQ(g_errorNumber, "3");
  }
  EXPECT_TRUE(fake.Started().empty());
  EXPECT_EQ(fake.events.back(), "exit: -1");
}

// The box appears even with show and stepByStep off. The run then exits before command 2, leaving
// four log lines, the first three of which share one stamp.
TEST_F(CommandSequencerTest, AProgramThatCannotBeFoundEndsTheRunAfterItsBox) {
  Script("[command 1]\ncmd_name=setup.exe silent\n[command 2]\ncmd_name=run.exe\n");
  EXPECT_EQ(RunMain(false, false), -1);

  EXPECT_EQ(fake.events, (Lines{"box: setup.exe silent doesn't exist", "exit: -1"}));
  auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].text, ErrorLine(1));
  EXPECT_EQ(log[2].text, "1: setup.exe silent doesn't exist");
  EXPECT_EQ(log[3].text, "1: Tarvolin.exe exit");
  EXPECT_EQ(log[1].stamp, log[3].stamp);
}

// Each program part here is empty, ends in a backslash or contains "nofound", so all six are
// skipped as LocateProgram's Skip cases.
TEST_F(CommandSequencerTest, CommandsNamingNothingToRunAreSkippedSilently) {
  // The profile reader trims values, so a leading blank survives only quoted.
  Script("[command 1]\ncmd_name=\" /quiet\"\n"
         "[command 2]\ncmd_name=\"\" -x\n"
         "[command 3]\ncmd_name=C:\\Apps\\\n"
         "[command 4]\ncmd_name=C:\\Apps\\mynofoundtool.exe /s\n"
         "[command 5]\ncmd_name=nofound\n"
         "[command 6]\ncmd_name=\n");
  fake.AddFile("C:\\Apps\\mynofoundtool.exe");
  EXPECT_EQ(RunMain(), std::nullopt);
  EXPECT_EQ(LogTexts().size(), 2u);  // S1 and S2 only
  EXPECT_TRUE(fake.events.empty());   // no box, no folder change, no start
}

// pkg.msi gets the installer prefix and pkg.MSI does not. By default the window is hidden.
TEST_F(CommandSequencerTest, StartsFromTheBaseFolderWithTheInstallerPrefix) {
  fake.AddFile("C:\\Tarvolin\\pkg.msi");
  Script("[command 1]\ncmd_name=pkg.msi /qn\nwait=2\n[command 2]\ncmd_name=pkg.MSI /qn\n");
  fake.SetCurrentDirectory("C:\\Tarvolin");
  RunMain();

  const std::string prefixed = "C:\\Windows\\System32\\msiexec.exe /i pkg.msi /qn";
  ASSERT_EQ(fake.Started().size(), 2u);
  EXPECT_EQ(fake.Started()[0].commandLine, prefixed);
  EXPECT_EQ(fake.Started()[0].currentDirectory, "C:\\Tarvolin");
  EXPECT_EQ(fake.Started()[0].showWindow, kSwHide);
  EXPECT_EQ(fake.Started()[1].commandLine, "pkg.MSI /qn");
  Lines texts = LogTexts();
  // The slice skips the script's start line. wait=2 adds a fourth line right after command 1's
  // three Ran lines.
  EXPECT_EQ(Lines(texts.begin() + 1, texts.begin() + 5),
            Join({Ran("1", prefixed),
                  {"1: System will wait 2 second after \"" + prefixed + "\" is completed"}}));
}

TEST_F(CommandSequencerTest, TheWaitsGetTheRunsTimeout) {
  // A file that appears after 3 seconds is in time for a time-out of 5,
  // not for the 0 a missing setting would give.
  Script("[general]\ntimeout=5\n[command 1]\ncmd_name=run.exe\nwaitFile=C:\\later.txt\n");
  // fake.At schedules the file's creation on the fake clock, so the wait can only succeed if it
  // polls for long enough.
  fake.At(3000, [this] { fake.AddFile("C:\\later.txt"); });
  RunMain();
  Lines texts = LogTexts();
  // Starting at index 4 skips the script's start line and the three Ran lines of the command.
  EXPECT_EQ(Lines(texts.begin() + 4, texts.end() - 1),
            (Lines{"1: System will wait for file \"C:\\later.txt\" to exist before it goes to the next "
                   "command",
                   "1: Expected file exists now. Tarvolin will go to the next command"}));
}

// The dta file supplies each command's program and arguments, and the main script's [command N]
// supplies only the gates; its cmd_name of ignored.exe is never started. Programs are joined to
// the base folder, which is also the start directory. The error counter is not reset between the
// two runs, so the second skip logs ErrorLine(2).
TEST_F(CommandSequencerTest, DtaModeTakesCommandsFromTheDtaFileAndGatesFromTheMainScript) {
  Script("[general]\nmaxCmdNum=3\n"
         "[command 1]\ncmd_name=ignored.exe\n"
         "[command 3]\ncheckFile=C:\\absent.txt\n");
  const std::string app = "[App]\nDescription=Example application\n"
                          "Exe_File1=setup.exe\nCmdLine1=/s\nExe_File3=tool.exe\n";
  fake.AddFile("C:\\Images\\DTA\\ABCDE123.dta", app);
  fake.AddFile("C:\\Images\\DTA\\FGHIJ456.dta", app);
  fake.AddFile("C:\\Images\\APPABCDE\\setup.exe");
  fake.AddFile("C:\\Images\\APPFGHIJ\\setup.exe");

  EXPECT_EQ(RunDta("C:\\Images\\DTA\\ABCDE123.dta", "C:\\Images\\APPABCDE\\"), std::nullopt);
  EXPECT_EQ(RunDta("C:\\Images\\DTA\\FGHIJ456.dta", "C:\\Images\\APPFGHIJ\\"), std::nullopt);

  // Builds the expected skip line for command 3, whose program is shown already joined to the
  // given folder.
  auto skip = [](const std::string& folder) {
    return "3: file \"C:\\absent.txt\" doesn't exist and \"" + folder + "tool.exe\" will be skipped";
  };
  EXPECT_EQ(LogTexts(), Join({
                            {"\"Example application\" in ABCDE123.dta will start"},
                            Ran("1", "C:\\Images\\APPABCDE\\setup.exe /s"),
                            {ErrorLine(1), skip("C:\\Images\\APPABCDE\\")},
                            {"\"Example application\" in ABCDE123.dta is completed"},
                            {"\"Example application\" in FGHIJ456.dta will start"},
                            Ran("1", "C:\\Images\\APPFGHIJ\\setup.exe /s"),
                            {ErrorLine(2), skip("C:\\Images\\APPFGHIJ\\")},
                            {"\"Example application\" in FGHIJ456.dta is completed"},
                        }));
  ASSERT_EQ(fake.Started().size(), 2u);
  EXPECT_EQ(fake.Started()[0].currentDirectory, "C:\\Images\\APPABCDE\\");
  EXPECT_EQ(fake.Started()[1].currentDirectory, "C:\\Images\\APPFGHIJ\\");
}

}  // namespace
}  // namespace tarvolin
