#include "sequencer/process_launcher.h"

#include "script/issue_numbers.h"
#include "sequencer/command_rules.h"
#include "services/app_framework.h"
#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {
// A short pause after a child has ended, before the run goes on.
constexpr uint32_t kPauseAfterChildMs = 10;
}  // namespace

void RunAndWait(CString commandLine, bool show, bool stepByStep, CString label) {
  Platform& platform = CurrentPlatform();
  if (stepByStep) AfxMessageBox(WillStartText(commandLine));
  UpdateLogTime();
  WriteLog(label + ": " + WillStartText(commandLine));

  ProcessStart child = platform.CreateProcess(commandLine, show ? kSwShow : kSwHide);
  if (!child.started) {
    // Nothing ran, so there is nothing to wait for and no return value:
    // report the failure as an error of its own and let the run go on.
    UpdateLogTime();
    WriteErrorLine();
    WriteLog(NotStartedLine(label, commandLine, IntToText(child.error)));
    return;
  }

  platform.WaitForProcess(child.process);
  CString exitCode;
  // Printed as a signed number: codes with the top bit set come out negative.
  exitCode.Format("%d", static_cast<int>(platform.GetExitCodeProcess(child.process)));
  platform.CloseProcess(child.process);
  platform.Sleep(kPauseAfterChildMs);

  if (stepByStep) AfxMessageBox(IsCompletedText(commandLine));
  UpdateLogTime();
  WriteLog(label + ": " + IsCompletedText(commandLine));
  WriteLog(ReturnValueLine(label, exitCode));
}

void RunSilent(CString commandLine) {
  Platform& platform = CurrentPlatform();
  ProcessStart child = platform.CreateProcess(commandLine, kSwHide);
  if (child.started) {
    platform.WaitForProcess(child.process);
    platform.CloseProcess(child.process);
  }
  platform.Sleep(kPauseAfterChildMs);
}

}  // namespace tarvolin
