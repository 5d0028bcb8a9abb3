/*
 * Exercises the launcher on a fake platform that records started children, an ordered event trail,
 * the log and open process handles. RunAndWait takes a command line, a show flag, a step-by-step
 * flag and the label that opens each log line. It logs a start line, then either a completion line
 * with the exit code or an error, and in step-by-step mode it shows boxes around the child.
 * RunSilent starts a hidden child and writes nothing to the log.
 */
#include "sequencer/process_launcher.h"

#include <gtest/gtest.h>

#include "run_log_fixture.h"

namespace tarvolin {
namespace {

using testing::FakePlatform;
using Child = FakePlatform::ChildBehaviour;

class ProcessLauncherTest : public testing::RunLogFixture {};

TEST_F(ProcessLauncherTest, LogsTheReturnValueAsASignedNumber) {
  struct Case {
    uint32_t exitCode;
    const char* printed;
  } cases[] = {{0, "0"}, {3010, "3010"}, {0xC0000005u, "-1073741819"}, {0xFFFFFFFFu, "-1"}};
  for (const Case& c : cases) {
    Child child;
    child.exitCode = c.exitCode;
    fake.SetChild("tool.exe", child);
    // The run is neither shown nor step by step, so no box may appear.
    RunAndWait("tool.exe /quiet", false, false, "3");
  }
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "3: \"tool.exe /quiet\" will start",
                            "3: \"tool.exe /quiet\" is completed",
                            "3: return value is 0",
                            "3: \"tool.exe /quiet\" will start",
                            "3: \"tool.exe /quiet\" is completed",
                            "3: return value is 3010",
                            "3: \"tool.exe /quiet\" will start",
                            "3: \"tool.exe /quiet\" is completed",
                            "3: return value is -1073741819",
                            "3: \"tool.exe /quiet\" will start",
                            "3: \"tool.exe /quiet\" is completed",
                            "3: return value is -1",
                        }));
  // No process handle stays open after any of the four runs.
  EXPECT_EQ(fake.OpenProcessHandles(), 0);
  EXPECT_TRUE(fake.Boxes().empty());
}

TEST_F(ProcessLauncherTest, StepByStepBoxesSurroundTheChildAndPrecedeTheirLines) {
  Child child;
  child.runMilliseconds = 2500;  // the completed lines get a later stamp
  const CString commandLine = "\"C:\\Program Files\\App\\setup.exe\" -q  x";
  fake.SetChild(commandLine, child);
  RunAndWait(commandLine, true, true, "12");

  ASSERT_EQ(fake.Started().size(), 1u);
  EXPECT_EQ(fake.Started()[0].commandLine, commandLine);  // passed on unchanged
  // Each box comes before its log line, and the completion box follows the wait and a 10
  // millisecond pause.
  EXPECT_EQ(fake.events, (std::vector<std::string>{
                             "box: \"" + commandLine + "\" will start",
                             "start: " + commandLine,
                             "wait",
                             "sleep: 10",
                             "box: \"" + commandLine + "\" is completed",
                         }));
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].text, "12: \"" + commandLine + "\" will start");
  EXPECT_EQ(log[1].text, "12: \"" + commandLine + "\" is completed");
  EXPECT_EQ(log[2].text, "12: return value is 0");
  // The 2500 ms child moves the clock between the start and completion lines, and the return value
  // line reuses the completion line's stamp.
  EXPECT_NE(log[0].stamp, log[1].stamp);
  EXPECT_EQ(log[1].stamp, log[2].stamp);
}

TEST_F(ProcessLauncherTest, ShowFlagSelectsTheWindowState) {
  RunAndWait("a.exe", true, false, "1");
  RunAndWait("a.exe", false, false, "2");
  RunSilent("shutdown -r -t 00");
  ASSERT_EQ(fake.Started().size(), 3u);
  EXPECT_EQ(fake.Started()[0].showWindow, kSwShow);
  EXPECT_EQ(fake.Started()[1].showWindow, kSwHide);
  EXPECT_EQ(fake.Started()[2].showWindow, kSwHide);
}

TEST_F(ProcessLauncherTest, AChildThatCannotStartIsAnErrorWithoutCompletion) {
  Child missing;
  missing.failsToStart = true;
  missing.startError = 193;  // ERROR_BAD_EXE_FORMAT
  // Time passes during the failed start, so the failure lines carry a later stamp than the start
  // line.
  missing.startMilliseconds = 1500;
  fake.SetChild("broken.exe", missing);
  g_errorCount = 4;  // numbering continues from earlier errors of the run

  RunAndWait("broken.exe /s", false, true, "7");
  RunAndWait("next.exe", false, false, "8");

  // A start that fails skips the wait, the pause and the completion box; next.exe gets no box
  // because its step flag is off.
  EXPECT_EQ(fake.events, (std::vector<std::string>{
                             "box: \"broken.exe /s\" will start",
                             "start: broken.exe /s",
                             "start: next.exe",
                             "wait",
                             "sleep: 10",
                         }));
  auto log = Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].text, "7: \"broken.exe /s\" will start");
  // The error count goes from 4 to 5, and its line comes before the failure text.
  EXPECT_EQ(log[1].text, ErrorLine(5));
  EXPECT_EQ(log[2].text, "7: \"broken.exe /s\" could not be started (error 193)");
  EXPECT_NE(log[0].stamp, log[1].stamp);  // a fresh stamp for the failure
  EXPECT_EQ(log[1].stamp, log[2].stamp);
  EXPECT_EQ(log[3].text, "8: \"next.exe\" will start");
  EXPECT_EQ(g_errorNumber, "5");
}

TEST_F(ProcessLauncherTest, RunSilentReportsNothing) {
  Child missing;
  missing.failsToStart = true;
  fake.SetChild("shutdown", missing);
  RunSilent("shutdown -r -t 00");
  fake.SetChild("shutdown", Child{});
  RunSilent("shutdown -r -t 00");

  // RunSilent pauses 10 ms even when the start fails, and it waits only for a child that started.
  EXPECT_EQ(fake.events, (std::vector<std::string>{"start: shutdown -r -t 00", "sleep: 10",
                                                   "start: shutdown -r -t 00", "wait",
                                                   "sleep: 10"}));
  EXPECT_TRUE(LogTexts().empty());
  // A silent failure adds nothing to the error count.
  EXPECT_EQ(g_errorCount, 0);
  EXPECT_EQ(fake.OpenProcessHandles(), 0);
}

}  // namespace
}  // namespace tarvolin
