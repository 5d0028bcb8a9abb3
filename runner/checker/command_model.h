// One command as the runner will see it, read through the runner's own
// lookups and rules: its command line, program part, gates, waits and the
// program lookup. The checks and the plan both work from this model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checker/read_only_platform.h"
#include "sequencer/command_line.h"
#include "services/cstring.h"

namespace tarvolin::checker {

enum class GateKind { File, NoFile, Registry, NoRegistry };

struct GateModel {
  GateKind kind;
  const char* key;     // checkFile, checkNoFile, checkReg, checkNoReg
  CString raw;         // as read
  CString value;       // expanded (file gates) as the runner will test it
  bool set = false;
  bool errorLine = true;  // a skip by this gate writes an error line first
  CString skipLine;
};

// The answer of the program lookup as far as it can be told here.
struct LookupModel {
  enum class Answer { Run, Skip, Missing, Unknown } answer = Answer::Unknown;
  CString foundAt;            // Run: the first candidate that exists
  bool foundOnlyAsCmd = false;  // Run: found through an added ".cmd"
  CString unknownAt;          // Unknown: the first candidate that cannot be reached
};

struct CommandModel {
  int number = 0;
  CString numberText;
  CString commandLine;  // as read: cmd_name, or the dta command text
  bool set = false;     // IsSet(commandLine)
  CString programPart;
  bool quit = false;
  std::vector<GateModel> gates;  // in the runner's order
  CString waitText;              // "0" when not set
  CString waitFileRaw, waitFile;
  bool fileWait = false;
  CString waitReg;
  bool registryWait = false;
  CString started;  // the command line with the installer prefix when it applies
};

// How file values are shown: expanded with this machine's environment
// (evaluating on the target), or with the variable written as %NAME%.
enum class Expansion { ThisMachine, Symbolic };

// The value the runner tests for a file gate or wait, ExpandEnvVar's way.
CString ExpandFileValue(const CString& raw, Expansion expansion);

// Reads command `number`: in normal mode its cmd_name, in dta mode the
// command text of `dtaPath` under `baseFolder`; gates and waits always come
// from the main script.
CommandModel ReadCommand(int number, bool dtaMode, const CString& dtaPath, const CString& baseFolder,
                         Expansion expansion);

// Walks the runner's lookup candidates through the read-only platform.
LookupModel LookUpProgram(const CString& programPart, ReadOnlyPlatform& platform);

// A package (.msi in any case) that gets no installer prefix.
bool IsUnprefixedPackage(const CommandModel& command);
// True when the lookup lets the command go on but the process start cannot
// run it: a command script found only through the added ".cmd", or a
// package without the installer prefix.
bool StartFails(const CommandModel& command, const LookupModel& lookup);

}  // namespace tarvolin::checker
