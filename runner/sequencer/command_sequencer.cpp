#include "sequencer/command_sequencer.h"

#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_line.h"
#include "sequencer/process_launcher.h"
#include "sequencer/registry_probe.h"
#include "sequencer/wait_conditions.h"
#include "services/app_framework.h"
#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {

constexpr int kDefaultHighestCommand = 15;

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
  const CString skipped = "\" will be skipped";
  // A conditional stop skipped by a file gate is the expected case, not an
  // error; only the exact spelling "errorQuit" is treated so.
  const bool fileGateError = commandLine != "errorQuit";

  CString checkFile = ExpandEnvVar(GetCommandValue("checkFile", number));
  if (IsSet(checkFile) && !platform.PathFileExists(checkFile)) {
    WriteSkip(fileGateError, number + ": file \"" + checkFile + "\" doesn't exist and \"" +
                                 commandLine + skipped);
    return false;
  }
  CString checkNoFile = ExpandEnvVar(GetCommandValue("checkNoFile", number));
  if (IsSet(checkNoFile) && platform.PathFileExists(checkNoFile)) {
    WriteSkip(fileGateError,
              number + ": file \"" + checkNoFile + "\" exists and \"" + commandLine + skipped);
    return false;
  }
  CString checkReg = GetCommandValue("checkReg", number);
  if (IsSet(checkReg) && !RegistryEntryExists(checkReg)) {
    WriteSkip(true, number + ": registry \"" + checkReg + "\" doesn't exist and \"" + commandLine +
                        skipped);
    return false;
  }
  CString checkNoReg = GetCommandValue("checkNoReg", number);
  if (IsSet(checkNoReg) && RegistryEntryExists(checkNoReg)) {
    WriteSkip(true,
              number + ": registry \"" + checkNoReg + "\" exists and \"" + commandLine + skipped);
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

  CString waitText = GetCommandValue("wait", number);
  if (!IsSet(waitText)) waitText = "0";

  if (commandLine == "errorQuit" || commandLine == "errorquit") {
    UpdateLogTime();
    WriteErrorLine();
    WriteLog(number + ": Tarvolin.exe will exit due to some requirements not satiffied");
    platform.ExitProcess(-1);
  }

  switch (LocateProgram(programPart)) {
    case ProgramLookup::Skip:
      return;
    case ProgramLookup::Missing:
      // Shown whatever show and stepByStep say: the run cannot go on.
      AfxMessageBox(programPart + " doesn't exist");
      UpdateLogTime();
      WriteErrorLine();
      WriteLog(number + ": " + programPart + " doesn't exist");
      WriteLog(number + ": Tarvolin.exe exit");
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
  const CString title = "\"" + description + "\" in " + scriptPath.Right(12);

  if (stepByStep) AfxMessageBox(title + " will start");
  UpdateLogTime();
  WriteLog(title + " will start");

  ScriptRun run{dtaMode, show, stepByStep, scriptPath, baseFolder,
                TextToInt(GetGeneralValue("timeout"))};
  CString highestText = GetGeneralValue("maxCmdNum");
  int highest = IsSet(highestText) ? TextToInt(highestText) : kDefaultHighestCommand;
  // A wide counter, so that the largest setting still ends the loop.
  for (long long index = 1; index <= highest; ++index) RunCommand(run, IntToText(index));

  if (stepByStep) AfxMessageBox(title + " is completed");
  UpdateLogTime();
  WriteLog(title + " is completed");
}

}  // namespace tarvolin
