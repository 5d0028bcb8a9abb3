/*
 * Checks the run log through the fake platform: how a stamp is built from local time and
 * milliseconds, how the log file is opened, written and closed, and where its path comes from.
 * Each entry is the stamp held in g_logTime followed by the text, and g_logTime changes only when
 * UpdateLogTime is called. A run's first entry is preceded by two line breaks. RunnerTest makes
 * every test start with the log closed and the globals cleared, so WriteLog before OpenLog must
 * leave no file.
 */
#include "services/run_log.h"

#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace tarvolin {
namespace {

using testing::RunnerTest;

// The fake's clock starts at 10 May 2006 14:03:07.000 (its local time).
constexpr const char* kStamp = "05/10/06 14:03:07:";

// tm_year counts from 1900 and tm_mon from zero, so 106 and 4 read as 05/10/06; the milliseconds
// are padded with leading spaces to three characters, so 9 gives "  9" and 999 fills the field.
TEST(LogStampTest, MillisecondsAreRightAlignedInThreeCharacters) {
  std::tm local{};
  local.tm_year = 106;
  local.tm_mon = 4;
  local.tm_mday = 10;
  local.tm_hour = 14;
  local.tm_min = 3;
  local.tm_sec = 7;
  struct Case { int ms; const char* stamp; } cases[] = {
      {0, "05/10/06 14:03:07:  0 - "},
      {9, "05/10/06 14:03:07:  9 - "},
      {10, "05/10/06 14:03:07: 10 - "},
      {42, "05/10/06 14:03:07: 42 - "},
      {999, "05/10/06 14:03:07:999 - "},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogStamp(&local, c.ms), c.stamp) << c.ms;
  // Without a local time the date and clock part is dropped, and only the padded milliseconds and
  // the separator remain.
  EXPECT_EQ(FormatLogStamp(nullptr, 7), "  7 - ") << "failed local time keeps the milliseconds";
}

class RunLogTest : public RunnerTest {
 protected:
  std::string DefaultLog() { return fake().FileContents(kDefaultLogPath); }
};

TEST_F(RunLogTest, UpdateLogTimeTakesLocalTimeAndSystemMilliseconds) {
  fake().SetNowMs(123);
  UpdateLogTime();
  EXPECT_EQ(g_logTime, std::string(kStamp) + "123 - ");
  fake().FailLocalTime(true);
  // With local time failing, 1005 ms shows only its remainder below one second, 5, padded as "
  // 5".
  fake().SetNowMs(1005);
  UpdateLogTime();
  EXPECT_EQ(g_logTime, "  5 - ");
}

// The first expectation is checked before CloseLog, so the entry is already in the file; each
// later entry starts with "\r\n", so the contents never end with a break.
TEST_F(RunLogTest, NewFileStartsWithTwoLineBreaksAndNeverEndsWithOne) {
  OpenLog("nofound");
  ASSERT_TRUE(g_logOpen);
  fake().SetNowMs(42);
  UpdateLogTime();
  WriteLog("Tarvolin 1. 0. 1. 5 starts");
  EXPECT_EQ(DefaultLog(), std::string("\r\n\r\n") + kStamp + " 42 - Tarvolin 1. 0. 1. 5 starts")
      << "every line is flushed as it is written";
  fake().SetNowMs(7);
  UpdateLogTime();
  // Both entries carry the 7 ms stamp because UpdateLogTime is not called between them.
  WriteLog("3: return value is 0");
  WriteLog("3: is completed");
  CloseLog();
  EXPECT_EQ(DefaultLog(), std::string("\r\n\r\n") + kStamp + " 42 - Tarvolin 1. 0. 1. 5 starts\r\n" +
                              kStamp + "  7 - 3: return value is 0\r\n" + kStamp +
                              "  7 - 3: is completed");
}

// The existing file ends without a break, so the two breaks written at opening leave exactly one
// empty line between the runs.
TEST_F(RunLogTest, SecondRunAppendsAfterExactlyOneEmptyLine) {
  fake().AddFile(kDefaultLogPath, "\r\n\r\nfirst run");
  OpenLog("nofound");
  UpdateLogTime();
  WriteLog("second run");
  CloseLog();
  EXPECT_EQ(DefaultLog(), std::string("\r\n\r\nfirst run\r\n\r\n") + kStamp + "  0 - second run");
}

TEST_F(RunLogTest, ClosedOrUnopenedLogWritesNothing) {
  WriteLog("before open");
  EXPECT_FALSE(fake().HasFile(kDefaultLogPath));

  OpenLog("nofound");
  UpdateLogTime();
  WriteLog("line");
  CloseLog();
  std::string written = DefaultLog();
  // Writing and closing again after CloseLog must leave the contents byte for byte as they were.
  WriteLog("after close");
  CloseLog();
  EXPECT_EQ(DefaultLog(), written);
}

// When the open fails, g_logOpen stays false and WriteLog drops its text, yet UpdateLogTime still
// refreshes g_logTime.
TEST_F(RunLogTest, LogThatCannotOpenDropsLinesButStampStillMoves) {
  fake().FailLogOpen(true);
  OpenLog("nofound");
  EXPECT_FALSE(g_logOpen);
  fake().SetNowMs(500);
  UpdateLogTime();
  WriteLog("dropped");
  EXPECT_EQ(g_logTime, std::string(kStamp) + "500 - ");
  EXPECT_FALSE(fake().HasFile(kDefaultLogPath));
}

// Another run appending to the same file between our lines: each of our
// lines, with its line break and stamp, reaches the file as one append (the
// break written at opening with the first line), so the two runs' lines
// interleave only whole.
TEST_F(RunLogTest, EachLineIsOneAppendSoTwoWritersInterleaveOnlyWholeLines) {
  fake().AddFolder("C:\\Shared");
  OpenLog("C:\\Shared");
  ASSERT_TRUE(g_logOpen);
  // A second, separate LogStream on the same folder stands for another run appending to the same
  // Tarvolin.log.
  LogStream other;
  ASSERT_TRUE(other.Open("C:\\Shared"));
  UpdateLogTime();
  other.Write("\nother 1");
  other.Flush();
  WriteLog("ours 1");
  other.Write("\nother 2");
  other.Flush();
  // The "\n" inside the text reaches the file as "\r\n" within the same append as the stamp.
  WriteLog("ours 2\nsecond row");
  CloseLog();
  other.Close();
  // UpdateLogTime ran once with the clock at 0 ms, so both of our entries carry "  0 - ".
  const std::string stamp = std::string(kStamp) + "  0 - ";
  const std::vector<std::string> appends = {"\r\nother 1", "\r\n\r\n" + stamp + "ours 1", "\r\nother 2",
                                            "\r\n" + stamp + "ours 2\r\nsecond row"};
  // fake().appends lists each append in the order the platform received it; our first append
  // carries the opening "\r\n\r\n" together with the first entry.
  EXPECT_EQ(fake().appends, appends);
  EXPECT_EQ(fake().FileContents("C:\\Shared\\Tarvolin.log"), appends[0] + appends[1] + appends[2] + appends[3]);
}

TEST_F(RunLogTest, LogPathFollowsTheLogFileSetting) {
  fake().AddFolder("C:\\Logs");
  fake().AddFolder("C:\\Tarvolin\\rel");
  fake().AddFile("C:\\Data\\plain.txt");
  fake().SetCurrentDirectory("C:\\Tarvolin");
  struct Case {
    const char* setting;
    const char* logPath;  // null: no log at all
  } cases[] = {
      {"nofound", kDefaultLogPath},
      {"", kDefaultLogPath},
      {"C:\\Logs", "C:\\Logs\\Tarvolin.log"},
      {"C:\\Logs\\", "C:\\Logs\\Tarvolin.log"},  // doubled backslash, accepted
      {"rel", "C:\\Tarvolin\\rel\\Tarvolin.log"},  // against the current folder
      {"C:\\NoSuchFolder", kDefaultLogPath},
      {"C:\\Data\\plain.txt", nullptr},  // runs through a file: cannot open
  };
  for (const Case& c : cases) {
    // Each case starts from a closed log with all three candidate files removed, so a file left by
    // an earlier case cannot satisfy the expectation.
    ResetProcessState();
    for (const char* path : {kDefaultLogPath, "C:\\Logs\\Tarvolin.log", "C:\\Tarvolin\\rel\\Tarvolin.log"}) {
      fake().RemoveFile(path);
    }
    OpenLog(c.setting);
    UpdateLogTime();
    WriteLog("x");
    CloseLog();
    // g_logOpen is read after CloseLog and still shows whether the open succeeded.
    EXPECT_EQ(g_logOpen, c.logPath != nullptr) << c.setting;
    if (c.logPath != nullptr) {
      EXPECT_EQ(fake().FileContents(c.logPath), std::string("\r\n\r\n") + kStamp + "  0 - x") << c.setting;
    } else {
      // A setting that names a file creates no log, neither under that file nor at the default
      // path.
      EXPECT_FALSE(fake().HasFile(kDefaultLogPath)) << c.setting;
      EXPECT_FALSE(fake().HasFile("C:\\Data\\plain.txt\\Tarvolin.log")) << c.setting;
    }
  }
}

}  // namespace
}  // namespace tarvolin
