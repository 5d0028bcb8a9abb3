#include "sequencer/command_sequencer.h"

#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {

// Placeholder until the sequencer is built: the start and end lines only.
void RunCommands(bool dtaMode, bool show, bool stepByStep, const CString& scriptPath,
                 const CString& baseFolder, const CString& descriptionSection,
                 const CString& descriptionKey) {
  (void)dtaMode;
  (void)show;
  (void)stepByStep;
  (void)baseFolder;
  CString description = CurrentPlatform().GetProfileString(descriptionSection, descriptionKey,
                                                           "nofound", 300, scriptPath);
  CString tail = scriptPath.Right(12);
  UpdateLogTime();
  WriteLog("\"" + description + "\" in " + tail + " will start");
  UpdateLogTime();
  WriteLog("\"" + description + "\" in " + tail + " is completed");
}

}  // namespace tarvolin
