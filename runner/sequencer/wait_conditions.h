// The waits after a command: a fixed pause, then a wait (bounded by the
// run's time-out) for a file and/or a registry entry to exist.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

void WaitAfterCommand(const CString& number, const CString& commandLine, const CString& waitText,
                      int timeout);

}  // namespace tarvolin
