// Fixture for tests that drive the runner's logic against the fake platform.
//
// The runner keeps its run state in process-wide globals (the log stream and
// flags, the issue counters, the program folder). Every test starts and ends
// with them back at their start values, as a fresh process would have them.
#pragma once

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "services/app_framework.h"
#include "services/run_log.h"

namespace tarvolin::testing {

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() { ResetProcessState(); }
  ~RunnerTest() override { ResetProcessState(); }

  static void ResetProcessState() {
    g_logFile.Close();
    g_logOpen = false;
    g_logTime.clear();
    g_errorNumber.clear();
    g_warningNumber.clear();
    g_errorCount = 0;
    g_warningCount = 0;
    g_programFolder.clear();
  }

  // Runs the program as the framework does and returns the process exit
  // code; a fatal exit closes the log as the runtime's exit processing does.
  static int RunProgram() {
    try {
      return AfxWinMain();
    } catch (const ProcessExit& exit) {
      g_logFile.Close();
      return exit.code;
    }
  }

  FakePlatform& fake() { return sys_.fake; }

  ScopedFakePlatform sys_;
};

}  // namespace tarvolin::testing
