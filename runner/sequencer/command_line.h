// Command line resolution: the program part, whether it can be found, and
// the installer prefix for packages.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

enum class ProgramLookup { Run, Skip, Missing };

CString ExtractProgramPart(const CString& commandLine);
ProgramLookup LocateProgram(const CString& programPart);
CString AddInstallerPrefix(const CString& commandLine);

}  // namespace tarvolin
