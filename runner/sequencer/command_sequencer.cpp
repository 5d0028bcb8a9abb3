#include "sequencer/command_sequencer.h"

#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_line.h"
#include "sequencer/command_rules.h"
#include "sequencer/process_launcher.h"
#include "sequencer/registry_probe.h"
#include "sequencer/wait_conditions.h"
#include "services/app_framework.h"
#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {

// What stays the same for every command of one script.
struct ScriptRun {
  bool dtaMode;
  bool show;
  bool stepByStep;
  CString scriptPath;
  CString baseFolder;
  int timeout;
};

// Refreshes the stamp and writes one skip group: the error line (unless left
// out) and the skip line itself.
void WriteSkip(bool withErrorLine, const CString& line) {
  UpdateLogTime();
  if (withErrorLine) WriteErrorLine();
  WriteLog(line);
}

// The four gates in their fixed order; the first that fails writes its skip
// group and stops the command, and the later ones are not read.
bool PassesGates(const CString& number, const CString& commandLine) {
  Platform& platform = CurrentPlatform();
  const bool fileGateError = FileGateWritesErrorLine(commandLine);

  CString checkFile = ExpandEnvVar(GetCommandValue("checkFile", number));
  if (IsSet(checkFile) && !platform.PathFileExists(checkFile)) {
    WriteSkip(fileGateError, FileMissingSkipLine(number, checkFile, commandLine));
    return false;
  }
  CString checkNoFile = ExpandEnvVar(GetCommandValue("checkNoFile", number));
  if (IsSet(checkNoFile) && platform.PathFileExists(checkNoFile)) {
    WriteSkip(fileGateError, FileExistsSkipLine(number, checkNoFile, commandLine));
    return false;
  }
  CString checkReg = GetCommandValue("checkReg", number);
  if (IsSet(checkReg) && !RegistryEntryExists(checkReg)) {
    WriteSkip(true, RegistryMissingSkipLine(number, checkReg, commandLine));
    return false;
  }
  CString checkNoReg = GetCommandValue("checkNoReg", number);
  if (IsSet(checkNoReg) && RegistryEntryExists(checkNoReg)) {
    WriteSkip(true, RegistryExistsSkipLine(number, checkNoReg, commandLine));
    return false;
  }
  return true;
}

void RunCommand(const ScriptRun& run, const CString& number) {
  Platform& platform = CurrentPlatform();
  CString commandLine = run.dtaMode ? GetAppCommand(number, run.scriptPath, run.baseFolder)
                                    : GetCommandValue("cmd_name", number);
  if (!IsSet(commandLine)) return;
  CString programPart = ExtractProgramPart(commandLine);

  if (!PassesGates(number, commandLine)) return;

  CString waitText = WaitTextOrDefault(GetCommandValue("wait", number));

  if (IsQuitCommand(commandLine)) {
    UpdateLogTime();
    WriteErrorLine();
    WriteLog(QuitLine(number));
    platform.ExitProcess(-1);
  }

  switch (LocateProgram(programPart)) {
    case ProgramLookup::Skip:
      return;
    case ProgramLookup::Missing:
      // Shown whatever show and stepByStep say: the run cannot go on.
      AfxMessageBox(ProgramMissingBoxText(programPart));
      UpdateLogTime();
      WriteErrorLine();
      WriteLog(ProgramMissingLine(number, programPart));
      WriteLog(ProgramExitLine(number));
      platform.ExitProcess(-1);
    case ProgramLookup::Run:
      break;
  }

  platform.SetCurrentDirectory(run.baseFolder);
  CString started = AddInstallerPrefix(commandLine);
  RunAndWait(started, run.show, run.stepByStep, number);
  WaitAfterCommand(number, started, waitText, run.timeout);
}

}  // namespace

void RunCommands(bool dtaMode, bool show, bool stepByStep, const CString& scriptPath,
                 const CString& baseFolder, const CString& descriptionSection,
                 const CString& descriptionKey) {
  CString description = CurrentPlatform().GetProfileString(
      descriptionSection, descriptionKey, kNotFound, kValueBufferSize, scriptPath);
  const CString title = ScriptTitle(description, scriptPath);

  if (stepByStep) AfxMessageBox(ScriptStartText(title));
  UpdateLogTime();
  WriteLog(ScriptStartText(title));

  ScriptRun run{dtaMode, show, stepByStep, scriptPath, baseFolder,
                TextToInt(GetGeneralValue("timeout"))};
  int highest = HighestCommandNumber(GetGeneralValue("maxCmdNum"));
  // A wide counter, so that the largest setting still ends the loop.
  for (long long index = 1; index <= highest; ++index) RunCommand(run, IntToText(index));

  if (stepByStep) AfxMessageBox(ScriptEndText(title));
  UpdateLogTime();
  WriteLog(ScriptEndText(title));
}

}  // namespace tarvolin
