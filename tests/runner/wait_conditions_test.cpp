/*
 * Tests WaitAfterCommand, which, after a command, first sleeps the number of seconds given and
 * then, when the command's section names a waitFile, a waitReg or both, polls until every named
 * item exists in the same pass or the time-out has passed. Its progress goes to the run log opened
 * in SetUp. The fake's At runs an action once its clock reaches a given time, which lets tests
 * create a file, set a registry value or abort a wait that never ends. Warnings are numbered
 * through g_warningNumber, carry on from one call to the next, and each is written as 25 spaces
 * and the number.
 */
#include "sequencer/wait_conditions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {

using testing::ScopedFakePlatform;

const std::string kWarning = std::string(25, ' ') + "1 Warning";
// Expected texts for command 1: the announcement of each wait, the time-out line for each kind,
// and the success line for each kind.
const std::string kW2 =
    "1: System will wait for file \"C:\\Setup\\done.flag\" to exist before it goes to the next "
    "command";
const std::string kW3 =
    "1: System will wait for registry \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Ready\" to exist "
    "before it goes to the next command";
const std::string kW4 = "1: Time out is reached, but the file expected still doesn't exist";
const std::string kW5 = "1: Time out is reached, but the registry expected still doesn't exist";
const std::string kW6 = "1: Expected file exists now. Tarvolin will go to the next command";
const std::string kW7 = "1: Expected registry exists now. Tarvolin will go to the next command";

// A main script whose command sections hold the given settings, an open run
// log, and fresh issue counters.
class WaitAfterCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_programFolder = "C:\\Tarvolin";
    g_warningCount = 0;
    g_warningNumber = "";
    OpenLog("nofound");
    // Command 1 waits for a file by default; tests that need other settings call Script again.
    Script("waitFile=C:\\Setup\\done.flag\n");
  }
  void TearDown() override {
    CloseLog();
    g_logOpen = false;
  }

  // Each call rewrites the whole Tarvolin.ini, so both command sections are replaced together.
  void Script(const std::string& command1, const std::string& command2 = "") {
    fake().AddFile("C:\\Tarvolin\\Tarvolin.ini",
                   "[general]\n[command 1]\n" + command1 + "[command 2]\n" + command2);
  }
  void CreateFlagAt(int64_t ms) {
    fake().At(ms, [this] { fake().AddFile("C:\\Setup\\done.flag"); });
  }
  void SetReadyAt(int64_t ms) {
    fake().At(ms, [this] {
      fake().SetRegistryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "Ready", kRegSz,
                              std::string("1", 2));
    });
  }
  // Turns a poll that never ends into a failure instead of a hung test.
  void FailIfStillWaitingAt(int64_t ms) {
    // The exception is thrown when the fake reaches that time, so a wait that never ends fails the
    // test with an error.
    fake().At(ms, [] { throw std::runtime_error("the wait did not end"); });
  }

  // Log entries as (stamp, text).
  std::vector<std::pair<std::string, std::string>> Entries() {
    std::string log = fake().FileContents(kDefaultLogPath);
    std::vector<std::pair<std::string, std::string>> entries;
    // Parsing starts at the first "\r\n", and empty lines, such as the one from the opening
    // "\r\n\r\n", are skipped; for the last line, next is npos and substr takes the rest.
    for (size_t at = log.find("\r\n"); at != std::string::npos;) {
      size_t next = log.find("\r\n", at + 2);
      std::string line = log.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      at = next;
      if (line.empty()) continue;
      size_t dash = line.find(" - ");
      // Every entry line is expected to contain " - "; the stamp keeps the separator.
      entries.emplace_back(line.substr(0, dash + 3), line.substr(dash + 3));
    }
    return entries;
  }
  std::vector<std::string> LogTexts() {
    std::vector<std::string> lines;
    for (const auto& entry : Entries()) lines.push_back(entry.second);
    return lines;
  }
  std::vector<std::string> Sleeps() {
    std::vector<std::string> sleeps;
    for (const std::string& event : fake().events) {
      // rfind with position 0 matches only at the start, so this tests for the "sleep: " prefix.
      if (event.rfind("sleep: ", 0) == 0) sleeps.push_back(event);
    }
    return sleeps;
  }

  testing::FakePlatform& fake() { return sys_.fake; }
  ScopedFakePlatform sys_;
};

using Lines = std::vector<std::string>;

// The text is logged as read while the sleep is parsed: anything non-numeric or negative sleeps 0,
// and seconds are capped at 4294967, so "4294968" also sleeps 4294967000 ms.
TEST_F(WaitAfterCommandTest, PauseWritesTheTextAsReadAndSleepsBoundedSeconds) {
  struct Case {
    const char* wait;
    const char* sleep;
  } cases[] = {
      {"5", "sleep: 5000"},
      {"00", "sleep: 0"},
      {"abc", "sleep: 0"},
      {"-3", "sleep: 0"},
      {"4294967", "sleep: 4294967000"},
      {"4294968", "sleep: 4294967000"},
      {"99999999999", "sleep: 4294967000"},
  };
  Script("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    // Closing and removing the log gives each case a fresh file holding only its own entry.
    TearDown();
    fake().RemoveFile(kDefaultLogPath);
    fake().events.clear();
    OpenLog("nofound");
    WaitAfterCommand("1", "setup.exe /s", c.wait, 0);
    EXPECT_EQ(LogTexts(), Lines{std::string("1: System will wait ") + c.wait +
                             " second after \"setup.exe /s\" is completed"});
    EXPECT_EQ(Sleeps(), Lines{c.sleep});
  }
}

TEST_F(WaitAfterCommandTest, NothingToWaitForWritesNothingAndDoesNotSleep) {
  fake().SetEnv("EMPTY", "");
  // Empty values, a variable that expands to nothing, and the sentinel all mean nothing to wait
  // for, whatever the time-out.
  for (const char* settings : {"", "waitFile=\nwaitReg=\n", "waitFile=%EMPTY%\n",
                               "waitFile=nofound\nwaitReg=nofound\n"}) {
    Script(settings);
    for (int timeout : {-1, 0, 30}) {
      WaitAfterCommand("1", "setup.exe", "0", timeout);
      EXPECT_EQ(LogTexts(), Lines{}) << settings << " " << timeout;
    }
  }
  EXPECT_EQ(Sleeps(), Lines{});
}

class WaitTimeOutTest : public WaitAfterCommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(WaitTimeOutTest, EndsOneSecondPastTheTimeOutWithWarning) {
  const int timeout = GetParam();
  // The guard fires 5 seconds past the time-out, well after the wait should have ended.
  FailIfStillWaitingAt(int64_t{timeout + 5} * 1000);
  WaitAfterCommand("1", "setup.exe", "0", timeout);
  // Whole seconds: more than `timeout` have passed once timeout + 1 seconds
  // have, and the poll notices within one interval.
  EXPECT_GE(fake().NowMs(), int64_t{timeout + 1} * 1000);
  EXPECT_LE(fake().NowMs(), int64_t{timeout + 1} * 1000 + kWaitPollMilliseconds);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].second, kW2);
  EXPECT_EQ(entries[1].second, kWarning);
  EXPECT_EQ(entries[2].second, kW4);
  EXPECT_EQ(entries[1].first, entries[2].first);  // one stamp for the warning and W4
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, WaitTimeOutTest, ::testing::Values(0, 10, 59, 120));

// The time-out counts whole seconds of the clock, so starting at 700 ms a time-out of 0 ends once
// the second changes at 1000 ms, only 300 ms later.
TEST_F(WaitAfterCommandTest, TimeOutZeroEndsAtTheClocksNextWholeSecond) {
  fake().SetNowMs(700);
  WaitAfterCommand("1", "setup.exe", "0", 0);
  EXPECT_GE(fake().NowMs(), 1000);
  EXPECT_LE(fake().NowMs(), 1000 + kWaitPollMilliseconds);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kWarning, kW4}));
}

// waitFile is expanded before it is checked, so %SETUP% resolves to C:\Setup.
TEST_F(WaitAfterCommandTest, FileThatAppearsInTimeIsNoticedWithinOnePollInterval) {
  fake().SetEnv("SETUP", "C:\\Setup");
  Script("waitFile=%SETUP%\\done.flag\n");
  CreateFlagAt(3000);
  WaitAfterCommand("1", "setup.exe", "0", 10);
  EXPECT_GE(fake().NowMs(), 3000);
  EXPECT_LE(fake().NowMs(), 3000 + kWaitPollMilliseconds);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kW6}));
  // The poll sleeps between passes rather than spinning.
  for (const std::string& sleep : Sleeps()) {
    EXPECT_EQ(sleep, "sleep: " + std::to_string(kWaitPollMilliseconds));
  }
}

// The 2-second pause is slept whole before the first check; the file made at 1500 ms is already
// there, so no poll sleep is recorded.
TEST_F(WaitAfterCommandTest, PauseComesBeforeTheWait) {
  CreateFlagAt(1500);
  WaitAfterCommand("1", "setup.exe", "2", 10);
  EXPECT_EQ(Sleeps(), Lines{"sleep: 2000"});  // the file was there after the pause
  EXPECT_EQ(LogTexts(), (Lines{"1: System will wait 2 second after \"setup.exe\" is completed", kW2,
                            kW6}));
}

// With a negative time-out there is no sleep at all, and the second call writes only the
// announcement even though the file exists.
TEST_F(WaitAfterCommandTest, NegativeTimeOutEndsAtOnceAndReTests) {
  WaitAfterCommand("1", "setup.exe", "0", -1);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kWarning, kW4}));
  fake().AddFile("C:\\Setup\\done.flag");
  WaitAfterCommand("1", "setup.exe", "0", -1);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kWarning, kW4, kW2}));  // neither warning nor W6
  EXPECT_EQ(Sleeps(), Lines{});
}

TEST_F(WaitAfterCommandTest, ConditionMetAfterTheLastPassGivesNeitherWarningNorSuccess) {
  // The flag appears at 999 ms, just before a time-out of 0 ends at 1000 ms, and only the
  // announcement is written.
  CreateFlagAt(999);
  WaitAfterCommand("1", "setup.exe", "0", 0);
  EXPECT_EQ(LogTexts(), Lines{kW2});
}

TEST_F(WaitAfterCommandTest, FileAndRegistryWaitsNeedBothInTheSamePass) {
  const std::string both =
      "waitFile=C:\\Setup\\done.flag\nwaitReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Ready\n";
  Script(both);
  // The file exists from 1000 ms, but the wait goes on until the registry value appears at 2500
  // ms, and both success lines come only then.
  CreateFlagAt(1000);
  SetReadyAt(2500);
  WaitAfterCommand("1", "setup.exe", "0", 10);
  EXPECT_GE(fake().NowMs(), 2500);
  EXPECT_LE(fake().NowMs(), 2500 + kWaitPollMilliseconds);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kW3, kW6, kW7}));
  // Every registry key opened while polling must be closed again.
  EXPECT_EQ(fake().OpenRegistryKeys(), 0);
}

TEST_F(WaitAfterCommandTest, OnlyTheUnmetConditionIsWarnedAbout) {
  Script("waitFile=C:\\Setup\\done.flag\nwaitReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Ready\n");
  fake().AddFile("C:\\Setup\\done.flag");
  // The file is already there, so only the missing registry value gets a warning.
  WaitAfterCommand("1", "setup.exe", "0", 2);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kW3, kWarning, kW5}));

  fake().RemoveFile("C:\\Setup\\done.flag");
  // Scheduling at the current time makes the value appear at once, leaving only the removed file
  // unmet.
  SetReadyAt(fake().NowMs());
  WaitAfterCommand("1", "setup.exe", "0", 2);
  EXPECT_EQ(LogTexts(), (Lines{kW2, kW3, kWarning, kW5, kW2, kW3,
                            std::string(25, ' ') + "2 Warning", kW4}));
}

// Command 2's warning is numbered 2 because the count carries on from command 1's.
TEST_F(WaitAfterCommandTest, WarningNumbersContinueAcrossCommands) {
  Script("waitFile=C:\\Setup\\done.flag\n",
         "waitReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Ready\n");
  WaitAfterCommand("1", "a.exe", "0", 0);
  WaitAfterCommand("2", "b.exe", "0", 0);
  EXPECT_EQ(LogTexts(),
            (Lines{kW2, kWarning, kW4,
                   "2: System will wait for registry \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor,Ready\" "
                   "to exist before it goes to the next command",
                   std::string(25, ' ') + "2 Warning",
                   "2: Time out is reached, but the registry expected still doesn't exist"}));
  EXPECT_EQ(g_warningNumber, "2");
}

}  // namespace
}  // namespace tarvolin
