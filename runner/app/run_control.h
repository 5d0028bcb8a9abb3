// The run from start-up to the end, carried out inside InitInstance.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

// Program folder, log, version, main script test, switches, the commands
// (or the dta batch), the restart and the closing line. Ends the process
// itself on a fatal error.
void RunInstance();

// The folder part of the executable's path: everything before its last
// backslash (empty when it has none).
CString ProgramFolderOf(const CString& modulePath);

}  // namespace tarvolin
