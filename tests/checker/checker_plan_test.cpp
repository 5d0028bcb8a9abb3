// The plan evaluated on a machine (--plan --here), against an in-memory
// machine: which commands would run and the log the run would write.
#include <gtest/gtest.h>

#include <sstream>

#include "checker/check_program.h"
#include "fake_platform.h"

namespace tarvolin::checker {
namespace {

using tarvolin::testing::FakePlatform;

// Prefix of the error and warning count lines in the expected logs: 25 spaces.
const std::string kError = std::string(25, ' ');

// The lines after "Predicted log:" (without their "  | "), and the exit code.
struct Prediction {
  // Each line with its first four characters dropped.
  std::vector<std::string> log;
  // The text after "Predicted exit code: ", e.g. "-1".
  std::string exitCode;
  // The whole standard output, printed when a comparison fails.
  std::string text;
};

// Writes the script to C:\Apps\Tarvolin.ini on the fake machine, runs the checker with --plan
// --here on it and splits the output: the lines between "Predicted log:" and "Predicted exit code:
// " become the log. The checker itself must exit with 0, whatever exit code it predicts for the
// run.
Prediction PlanHere(FakePlatform& machine, const std::string& script) {
  machine.AddFile("C:\\Apps\\Tarvolin.ini", script);
  // The last member hands each path back unchanged.
  CheckHost host{"TarvolinCheck.exe", machine, true, true, [](const std::string& path) { return path; }};
  std::ostringstream out, err;
  CheckOutcome outcome = RunCheckProgram({"--plan", "--here", "C:\\Apps\\Tarvolin.ini"}, host, out, err);
  EXPECT_EQ(outcome.exitCode, 0) << err.str();
  Prediction prediction;
  prediction.text = out.str();
  std::istringstream lines(out.str());
  std::string line;
  bool inLog = false;
  while (std::getline(lines, line)) {
    if (line == "Predicted log:") {
      inLog = true;
    } else if (line.rfind("Predicted exit code: ", 0) == 0) {
      // 21 is the length of "Predicted exit code: ".
      prediction.exitCode = line.substr(21);
      inLog = false;
    } else if (inLog) {
      // Drops the "  | " that the checker puts in front of each predicted log line.
      prediction.log.push_back(line.substr(4));
    }
  }
  return prediction;
}

// One script covers a wait for a file, a checkNoReg skip, a checkFile skip, a program that cannot
// be started, a registry wait that times out, and an "errorquit" written in lower case that ends
// the run at command 5, so command 6 never appears in the log.
TEST(CheckerPlanTest, GatesLookupAndWaitsAreEvaluatedOnTheMachine) {
  FakePlatform machine;
  machine.AddFile("C:\\Apps\\setup.exe");
  machine.AddFile("C:\\Apps\\done.flag");
  machine.AddFile("C:\\Apps\\install.cmd");
  machine.SetEnv("SystemRoot", "C:\\windows");
  // The explicit length keeps the NUL that REG_SZ data ends with; the value still counts as "1.0"
  // for command 2's checkNoReg, which is why command 2 is skipped.
  machine.SetRegistryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "Version", kRegSz,
                           std::string("1.0\0", 4));
  Prediction plan = PlanHere(machine,
                             "[general]\nApplication description=Here\nmaxCmdNum=6\ntimeout=5\n"
                             "[command 1]\ncmd_name=setup.exe /s\nwait=2\nwaitFile=C:\\Apps\\done.flag\n"
                             "[command 2]\ncmd_name=setup.exe /again\n"
                             "checkNoReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Version,1.0\n"
                             "[command 3]\ncmd_name=errorQuit\ncheckFile=%SystemRoot%\\missing.txt\n"
                             "[command 4]\ncmd_name=install /q\nwaitReg=HKEY_CURRENT_USER\\Nothing\n"
                             "[command 5]\ncmd_name=errorquit\ncheckFile=C:\\Apps\\setup.exe\n"
                             "[command 6]\ncmd_name=never.exe /s\n");
  // The error count rises 1, 2, 3 through the run while the warning has its own count; command 3's
  // path shows %SystemRoot% expanded from the machine's environment.
  const std::vector<std::string> expected = {
      "Tarvolin <version> starts",
      "\"Here\" in Tarvolin.ini will start",
      "1: \"setup.exe /s\" will start",
      "1: \"setup.exe /s\" is completed",
      "1: return value is <exit code>",
      "1: System will wait 2 second after \"setup.exe /s\" is completed",
      "1: System will wait for file \"C:\\Apps\\done.flag\" to exist before it goes to the next command",
      "1: Expected file exists now. Tarvolin will go to the next command",
      kError + "1 error",
      "2: registry \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Version,1.0\" exists and \"setup.exe /again\" will be skipped",
      "3: file \"C:\\windows\\missing.txt\" doesn't exist and \"errorQuit\" will be skipped",
      "4: \"install /q\" will start",
      kError + "2 error",
      "4: \"install /q\" could not be started (error <start error>)",
      "4: System will wait for registry \"HKEY_CURRENT_USER\\Nothing\" to exist before it goes to the next command",
      kError + "1 Warning",
      "4: Time out is reached, but the registry expected still doesn't exist",
      kError + "3 error",
      "5: Tarvolin.exe will exit due to some requirements not satiffied",
  };
  EXPECT_EQ(plan.log, expected) << plan.text;
  // The run is predicted to fail with -1, while the checker's own exit code was 0.
  EXPECT_EQ(plan.exitCode, "-1");
  // Besides the log, the plan names the reason for each skipped command and the command that ends
  // the run.
  EXPECT_NE(plan.text.find("command 2: skipped by checkNoReg"), std::string::npos);
  EXPECT_NE(plan.text.find("command 5: ends the run (quit)"), std::string::npos);
  // Planning must start nothing on the machine: no process is started, and the last recorded event
  // is not a start.
  EXPECT_TRUE(machine.Started().empty());
  EXPECT_TRUE(machine.events.empty() || machine.events.back().rfind("start:", 0) != 0);
}

// For ABCDE123.dta the program is found in C:\Images\APPABCDE; the second dta file named,
// FGHIJ456.dta, is missing, so the run stops there with one error and exit code -1.
TEST(CheckerPlanTest, DtaModeFollowsTheListUntilAMissingFile) {
  FakePlatform machine;
  machine.AddFile("C:\\Images\\DTA\\ABCDE123.dta", "[App]\nDescription=First\nExe_File1=setup.exe\nCmdLine1=/s\n");
  machine.AddFile("C:\\Images\\APPABCDE\\setup.exe");
  Prediction plan = PlanHere(machine,
                             "[general]\ndta=1\nmaxCmdNum=2\n"
                             "dta_full_name=C:\\Images\\DTA\\ABCDE123.dta\n"
                             "dta_full_name1=C:\\Images\\DTA\\FGHIJ456.dta\n");
  const std::vector<std::string> expected = {
      "Tarvolin <version> starts",
      "\"First\" in ABCDE123.dta will start",
      "1: \"C:\\Images\\APPABCDE\\setup.exe /s\" will start",
      "1: \"C:\\Images\\APPABCDE\\setup.exe /s\" is completed",
      "1: return value is <exit code>",
      "\"First\" in ABCDE123.dta is completed",
      kError + "1 error",
      "The dta file C:\\Images\\DTA\\FGHIJ456.dta doesn't exist",
      "Tarvolin.exe exit",
  };
  EXPECT_EQ(plan.log, expected) << plan.text;
  EXPECT_EQ(plan.exitCode, "-1");
}

// Without an Application description the log shows "nofound", as the profile reader's default for
// the absent key; a program missing from the machine ends the run at command 1.
TEST(CheckerPlanTest, ProgramThatCannotBeFoundEndsTheRun) {
  FakePlatform machine;
  Prediction plan = PlanHere(machine, "[general]\nmaxCmdNum=1\n[command 1]\ncmd_name=setup.exe silent\n");
  const std::vector<std::string> expected = {
      "Tarvolin <version> starts",
      "\"nofound\" in Tarvolin.ini will start",
      kError + "1 error",
      "1: setup.exe silent doesn't exist",
      "1: Tarvolin.exe exit",
  };
  EXPECT_EQ(plan.log, expected) << plan.text;
  EXPECT_EQ(plan.exitCode, "-1");
}

}  // namespace
}  // namespace tarvolin::checker
