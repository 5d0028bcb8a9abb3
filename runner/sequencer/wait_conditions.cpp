#include "sequencer/wait_conditions.h"

#include <algorithm>

#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_rules.h"
#include "sequencer/registry_probe.h"
#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {

// A negative pause is no pause; a pause too long for the millisecond count
// is held at the longest one.
uint32_t PauseMilliseconds(int seconds) {
  long long milliseconds = static_cast<long long>(seconds) * 1000;
  return static_cast<uint32_t>(
      std::clamp<long long>(milliseconds, 0, kLongestPauseMilliseconds));
}

}  // namespace

void WaitAfterCommand(const CString& number, const CString& commandLine, const CString& waitText,
                      int timeout) {
  Platform& platform = CurrentPlatform();

  if (waitText != "0") {
    uint32_t pause = PauseMilliseconds(TextToInt(waitText));
    UpdateLogTime();
    WriteLog(PauseLine(number, waitText, commandLine));
    platform.Sleep(pause);
  }

  CString path = ExpandEnvVar(GetCommandValue("waitFile", number));
  bool fileWait = IsSet(path);
  if (fileWait) {
    UpdateLogTime();
    WriteLog(FileWaitLine(number, path));
  }

  CString reference = GetCommandValue("waitReg", number);
  bool registryWait = IsSet(reference);
  if (registryWait) {
    UpdateLogTime();
    WriteLog(RegistryWaitLine(number, reference));
  }

  // Each pass tests the time-out first, then the conditions; both must hold
  // in the same pass. The time-out counts whole seconds of real elapsed time.
  bool timedOut = false;
  const int64_t start = platform.CurrentTimeSeconds();
  for (bool firstPass = true;; firstPass = false) {
    if (!firstPass) platform.Sleep(kWaitPollMilliseconds);
    if (platform.CurrentTimeSeconds() - start > timeout) {
      timedOut = true;
      break;
    }
    if (fileWait && !platform.PathFileExists(path)) continue;
    if (registryWait && !RegistryEntryExists(reference)) continue;
    break;
  }

  UpdateLogTime();
  if (timedOut) {
    // Tested again: a condition met since the last pass earns no warning.
    if (fileWait && !platform.PathFileExists(path)) {
      WriteWarningLine();
      WriteLog(FileTimeOutLine(number));
    }
    if (registryWait && !RegistryEntryExists(reference)) {
      WriteWarningLine();
      WriteLog(RegistryTimeOutLine(number));
    }
    return;
  }
  if (fileWait) WriteLog(FileMetLine(number));
  if (registryWait) WriteLog(RegistryMetLine(number));
}

}  // namespace tarvolin
