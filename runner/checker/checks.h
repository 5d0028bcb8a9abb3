// The checks of a main script and the dta files it lists.
#pragma once

#include <string>

#include "checker/command_model.h"
#include "checker/findings.h"
#include "checker/read_only_platform.h"
#include "checker/script_lines.h"

namespace tarvolin::checker {

// What every check needs: the platform the runner's lookups read through,
// the findings, and the main script (the program folder is set already).
struct CheckContext {
  ReadOnlyPlatform& platform;
  FindingList& findings;
  std::string mainFile;  // the main script as the user named it
  std::string mainText;
  ScannedScript main;
};

enum class ScriptKind { Main, Dta };

// The whole check: structure, settings, commands and, in dta mode, the dta
// files that can be reached.
void CheckScripts(CheckContext& context);

// --- Parts of the check (checks_*.cpp) ---------------------------------------
// Byte-order mark, no profile, duplicates, stray lines, unknown sections and
// keys, the value "nofound". False when the file is no profile at all.
bool CheckStructure(const std::string& file, const ScannedScript& script, ScriptKind kind,
                    FindingList& findings);
// The command's program: spelling of the quit word, arguments, blanks,
// packages, lookup.
void CheckProgram(CheckContext& context, const std::string& file, int line,
                  const CommandModel& command);
// File values (checkFile, checkNoFile, waitFile) and registry references.
void CheckFileValue(CheckContext& context, int line, const char* key, const CString& raw);
void CheckRegistryValue(CheckContext& context, int line, const char* key, const CString& raw,
                        const CString& number);
// Reports a value longer than the buffer it is read into.
void CheckLength(CheckContext& context, const std::string& file, int line, const std::string& section,
                 const std::string& key, const std::string& scriptPath, uint32_t bufferSize);
// dta mode: the list, its count and every dta file that can be reached.
void CheckDtaList(CheckContext& context, int highest);

// The command number of a section named exactly "command N" (any letter
// case), or -1.
int CommandSectionNumber(const std::string& sectionName);

}  // namespace tarvolin::checker
