/*
 * Carries out one run: it finds the program folder and makes it the current directory, opens the
 * log, reads the switches from [general], and runs either the dta batch or the main script's
 * commands. It then restarts the machine when asked and writes the closing log line. The program
 * folder is stored in g_programFolder before the log, the main script or any setting is touched.
 */
#include "app/run_control.h"

#include "app/dta_batch.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_sequencer.h"
#include "sequencer/process_launcher.h"
#include "services/file_version_info.h"
#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {
constexpr uint32_t kModulePathLimit = 499;
constexpr const char* kRestartCommand = "shutdown -r -t 00";
}  // namespace

CString ProgramFolderOf(const CString& modulePath) {
  // Cut at the last backslash rather than a fixed name length, so that the
  // runner finds its script under any executable name.
  size_t slash = modulePath.find_last_of('\\');
  // Example: C:\Tarvolin\Tarvolin.exe gives C:\Tarvolin, and a path with no backslash gives an
  // empty folder.
  return slash == std::string::npos ? CString() : modulePath.Left(static_cast<int>(slash));
}

void RunInstance() {
  Platform& platform = CurrentPlatform();
  g_programFolder = ProgramFolderOf(platform.GetModuleFileName(kModulePathLimit));
  // Makes relative paths used later in the run resolve against the program folder.
  platform.SetCurrentDirectory(g_programFolder);

  CFileVersionInfo versionInfo;
  versionInfo.Open("Tarvolin.exe");
  CString version = versionInfo.GetFileVersion();
  // Any commas in the version text become dots, so 1,2,0,3 is logged as 1.2.0.3.
  version.Replace(",", ".");

  OpenLog(GetGeneralValue("logFile"));
  UpdateLogTime();
  WriteLog("Tarvolin " + version + " starts");

  if (!platform.PathFileExists(MainScriptPath())) {
    ReportFatalError("You must provide a Tarvolin.ini file in the same folder as Tarvolin.exe");
  }

  // Only the exact text 1 turns a switch on; yes, true or 01 all leave it off.
  bool show = GetGeneralValue("show") == "1";
  bool stepByStep = GetGeneralValue("stepByStep") == "1";
  bool dta = GetGeneralValue("dta") == "1";
  bool reboot = GetGeneralValue("reboot") == "1";

  if (dta) {
    RunDtaBatch(show, stepByStep);
  } else {
    RunCommands(false, show, stepByStep, MainScriptPath(), g_programFolder, "general",
                "Application description");
  }

  // The restart is started only after all commands or dta files have run, and before the closing
  // log line is written.
  if (reboot) RunSilent(kRestartCommand);

  UpdateLogTime();
  WriteLog("Tarvolin " + version + " completes successfully");
  CloseLog();
}

}  // namespace tarvolin
