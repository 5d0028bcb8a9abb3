#include "app/dta_batch.h"

#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_sequencer.h"
#include "services/platform.h"

namespace tarvolin {

int CountDtaFiles() {
  // A script that cannot be opened counts no word.
  std::optional<std::string> text = CurrentPlatform().ReadFile(MainScriptPath());
  return text ? CountDtaFilesIn(*text) : 0;
}

void RunDtaBatch(bool show, bool stepByStep) {
  Platform& platform = CurrentPlatform();
  int count = CountDtaFiles();
  if (count == 0) {
    ReportFatalError(NoDtaFileText());
  }
  for (int index = 0; index < count; ++index) {
    CString suffix = DtaKeySuffix(index);
    // The sequencer leaves the application folder current; the key read
    // needs the program folder again. A failure is ignored.
    platform.SetCurrentDirectory(g_programFolder);
    CString dtaPath = platform.GetProfileString("general", kDtaKey + suffix, kNotFound,
                                                kDtaPathBufferSize, kRelativeScriptPath);
    if (!IsSet(dtaPath)) {
      ReportFatalError(DtaKeyNotSetText(suffix));
    }
    if (!platform.PathFileExists(dtaPath)) {
      ReportFatalError(DtaFileMissingText(dtaPath));
    }
    RunCommands(true, show, stepByStep, dtaPath, GetApplicationFolder(dtaPath), "App",
                "Description");
  }
}

}  // namespace tarvolin
