// Carries out the numbered commands of one script.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

// Commands 1 to maxCmdNum (15 when not set) of the main script, or of a dta
// file in dta mode: gates, program lookup, launch, waits. Ends the process
// itself on a quit command or a program that cannot be found.
void RunCommands(bool dtaMode, bool show, bool stepByStep, const CString& scriptPath,
                 const CString& baseFolder, const CString& descriptionSection,
                 const CString& descriptionKey);

}  // namespace tarvolin
