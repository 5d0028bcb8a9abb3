// The waits after a command: a fixed pause, then a wait (bounded by the
// run's time-out) for a file and/or a registry entry to exist.
#pragma once

#include <cstdint>

#include "services/cstring.h"

namespace tarvolin {

// Time between two passes of the poll: short enough that a wait notices its
// condition promptly, long enough that waiting costs next to no processor.
constexpr uint32_t kWaitPollMilliseconds = 50;

// The longest fixed pause, in milliseconds: 4294967 seconds, the most whole
// seconds a 32-bit millisecond count holds (and below Sleep's INFINITE).
constexpr uint32_t kLongestPauseMilliseconds = 4294967u * 1000u;

// Pauses for the `wait` seconds (unless the text is exactly "0"), then waits
// until the command's `waitFile` (expanded) and `waitReg` entries exist or
// more than `timeout` whole seconds have passed. Writes its own log lines
// and a warning for each condition still unmet after a time-out.
void WaitAfterCommand(const CString& number, const CString& commandLine, const CString& waitText,
                      int timeout);

}  // namespace tarvolin
