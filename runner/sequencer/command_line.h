// Command line resolution: the program part, whether it can be found, and
// the installer prefix for packages.
#pragma once

#include <vector>

#include "services/cstring.h"

namespace tarvolin {

enum class ProgramLookup { Run, Skip, Missing };

CString ExtractProgramPart(const CString& commandLine);
// True when the program part names nothing to run (empty, a bare folder or
// the sentinel of a missing dta entry): the command is passed over.
bool NamesNothingToRun(const CString& programPart);
// The paths the lookup tests, in its order.
std::vector<CString> ProgramCandidates(const CString& programPart);
ProgramLookup LocateProgram(const CString& programPart);
CString AddInstallerPrefix(const CString& commandLine);

}  // namespace tarvolin
