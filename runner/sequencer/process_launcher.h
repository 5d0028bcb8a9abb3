// Starts a command line as a child process and waits until it has ended.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

// A script command: announced in the log (and by boxes in step-by-step
// mode), waited for without a limit, its exit code logged as the return
// value. `label` is the command number text.
void RunAndWait(CString commandLine, bool show, bool stepByStep, CString label);
// The restart command: hidden, waited for, nothing reported.
void RunSilent(CString commandLine);

}  // namespace tarvolin
