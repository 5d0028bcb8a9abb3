#include "sequencer/process_launcher.h"

#include "services/platform.h"

namespace tarvolin {

void RunAndWait(CString commandLine, bool show, bool stepByStep, CString label) {
  // Placeholder until the launcher is built.
  (void)commandLine;
  (void)show;
  (void)stepByStep;
  (void)label;
}

void RunSilent(CString commandLine) {
  Platform& platform = CurrentPlatform();
  ProcessStart child = platform.CreateProcess(commandLine, kSwHide);
  if (child.started) {
    platform.WaitForProcess(child.process);
    platform.CloseProcess(child.process);
  }
  platform.Sleep(10);
}

}  // namespace tarvolin
