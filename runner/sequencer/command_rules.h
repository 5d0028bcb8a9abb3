// The sequencer's decisions about one command that need no platform, and
// the texts it writes, as plain functions: the runner acts on them and the
// checker predicts from them, so the two cannot tell different stories.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

// Commands looked up when maxCmdNum is not set.
constexpr int kDefaultHighestCommand = 15;

// The highest command number for the maxCmdNum value as read.
int HighestCommandNumber(const CString& maxCmdNumText);
// The `wait` text as the waits get it: "0" when not set.
CString WaitTextOrDefault(const CString& waitText);
// "errorQuit" or "errorquit": the conditional stop.
bool IsQuitCommand(const CString& commandLine);
// A skip by a file gate writes an error line, except for a command line of
// exactly "errorQuit", for which the skip is the expected case.
bool FileGateWritesErrorLine(const CString& commandLine);

// The name of a script run in its start and end texts:
// "<description>" in <last 12 characters of the script path>.
CString ScriptTitle(const CString& description, const CString& scriptPath);
CString ScriptStartText(const CString& title);
CString ScriptEndText(const CString& title);

// Skip lines of the four gates.
CString FileMissingSkipLine(const CString& number, const CString& path, const CString& commandLine);
CString FileExistsSkipLine(const CString& number, const CString& path, const CString& commandLine);
CString RegistryMissingSkipLine(const CString& number, const CString& reference,
                                const CString& commandLine);
CString RegistryExistsSkipLine(const CString& number, const CString& reference,
                               const CString& commandLine);

// The two ends of a run inside the sequencer.
CString QuitLine(const CString& number);
CString ProgramMissingBoxText(const CString& programPart);
CString ProgramMissingLine(const CString& number, const CString& programPart);
CString ProgramExitLine(const CString& number);

// The launcher's lines.
CString WillStartText(const CString& commandLine);
CString IsCompletedText(const CString& commandLine);
CString ReturnValueLine(const CString& label, const CString& exitCode);
CString NotStartedLine(const CString& label, const CString& commandLine, const CString& error);

// The waits' lines.
CString PauseLine(const CString& number, const CString& waitText, const CString& commandLine);
CString FileWaitLine(const CString& number, const CString& path);
CString RegistryWaitLine(const CString& number, const CString& reference);
CString FileTimeOutLine(const CString& number);
CString RegistryTimeOutLine(const CString& number);
CString FileMetLine(const CString& number);
CString RegistryMetLine(const CString& number);

}  // namespace tarvolin
