/*
 * Plain helpers for the command sequencer. They turn values read from a script into the decisions
 * about one command: its highest number, its wait text, a quit, and whether a file skip writes an
 * error line. They also build every text the sequencer and launcher write to the log or box. None
 * of them reads a file or the platform, so they give the same results wherever they are called.
 */
#include "sequencer/command_rules.h"

#include "script/script_file.h"

namespace tarvolin {
namespace {
// Shared tail of the four skip lines; its leading quote closes the quoted command line.
const char* const kSkipped = "\" will be skipped";
}  // namespace

int HighestCommandNumber(const CString& maxCmdNumText) {
  // Only nofound or empty falls back to 15; any other text goes to TextToInt as it is.
  return IsSet(maxCmdNumText) ? TextToInt(maxCmdNumText) : kDefaultHighestCommand;
}

CString WaitTextOrDefault(const CString& waitText) { return IsSet(waitText) ? waitText : "0"; }

bool IsQuitCommand(const CString& commandLine) {
  // Only these two exact spellings match; "ERRORQUIT" or one with blanks around it is an ordinary
  // command.
  return commandLine == "errorQuit" || commandLine == "errorquit";
}

// Unlike IsQuitCommand, this matches only "errorQuit", so a lower-case "errorquit" skipped by a
// file gate still gets its error line.
bool FileGateWritesErrorLine(const CString& commandLine) { return commandLine != "errorQuit"; }

CString ScriptTitle(const CString& description, const CString& scriptPath) {
  // Right(12) keeps the last 12 characters: for "C:\run\Tarvolin.ini" the title is "Setup" in
  // Tarvolin.ini when the description is Setup.
  return "\"" + description + "\" in " + scriptPath.Right(12);
}

CString ScriptStartText(const CString& title) { return title + " will start"; }

CString ScriptEndText(const CString& title) { return title + " is completed"; }

CString FileMissingSkipLine(const CString& number, const CString& path, const CString& commandLine) {
  // Number "3", path C:\a.txt and command x.exe give: 3: file "C:\a.txt" doesn't exist and "x.exe"
  // will be skipped.
  return number + ": file \"" + path + "\" doesn't exist and \"" + commandLine + kSkipped;
}

CString FileExistsSkipLine(const CString& number, const CString& path, const CString& commandLine) {
  return number + ": file \"" + path + "\" exists and \"" + commandLine + kSkipped;
}

CString RegistryMissingSkipLine(const CString& number, const CString& reference,
                                const CString& commandLine) {
  return number + ": registry \"" + reference + "\" doesn't exist and \"" + commandLine + kSkipped;
}

CString RegistryExistsSkipLine(const CString& number, const CString& reference,
                               const CString& commandLine) {
  return number + ": registry \"" + reference + "\" exists and \"" + commandLine + kSkipped;
}

CString QuitLine(const CString& number) {
  return number + ": Tarvolin.exe will exit due to some requirements not satiffied";
}

CString ProgramMissingBoxText(const CString& programPart) { return programPart + " doesn't exist"; }

CString ProgramMissingLine(const CString& number, const CString& programPart) {
  return number + ": " + programPart + " doesn't exist";
}

CString ProgramExitLine(const CString& number) { return number + ": Tarvolin.exe exit"; }

CString WillStartText(const CString& commandLine) { return "\"" + commandLine + "\" will start"; }

CString IsCompletedText(const CString& commandLine) { return "\"" + commandLine + "\" is completed"; }

// Takes a label instead of a command number, so the caller chooses the prefix of the line.
CString ReturnValueLine(const CString& label, const CString& exitCode) {
  return label + ": return value is " + exitCode;
}

CString NotStartedLine(const CString& label, const CString& commandLine, const CString& error) {
  return label + ": \"" + commandLine + "\" could not be started (error " + error + ")";
}

CString PauseLine(const CString& number, const CString& waitText, const CString& commandLine) {
  // The wait text is inserted as it is, e.g. 2: System will wait 10 second after "x.exe" is
  // completed.
  return number + ": System will wait " + waitText + " second after \"" + commandLine +
         "\" is completed";
}

CString FileWaitLine(const CString& number, const CString& path) {
  // Names the awaited path so the log shows what the wait blocks on before the next command.
  return number + ": System will wait for file \"" + path +
         "\" to exist before it goes to the next command";
}

CString RegistryWaitLine(const CString& number, const CString& reference) {
  return number + ": System will wait for registry \"" + reference +
         "\" to exist before it goes to the next command";
}

// Written when the wait ends by time-out; FileMetLine is written instead when the file appears.
CString FileTimeOutLine(const CString& number) {
  return number + ": Time out is reached, but the file expected still doesn't exist";
}

CString RegistryTimeOutLine(const CString& number) {
  return number + ": Time out is reached, but the registry expected still doesn't exist";
}

CString FileMetLine(const CString& number) {
  return number + ": Expected file exists now. Tarvolin will go to the next command";
}

CString RegistryMetLine(const CString& number) {
  return number + ": Expected registry exists now. Tarvolin will go to the next command";
}

}  // namespace tarvolin
