// Trace output of the trace flavour: every line that passes the component
// and level filters goes to the kernel debugger through vDbgPrintEx.
//
// The filters are plain variables so that they can be changed from the
// kernel debugger while the driver runs; both let everything through by
// default. Driver levels map onto the debugger's own levels (error, warning,
// trace, info) under the IHV driver component.
#include "Kelvo_x64.h"

#include <stdarg.h>

ULONG Kelvo_x64DebugComponents = 0xFFFFFFFF;
ULONG Kelvo_x64DebugLevel = DBG_VERBOSE;

// Longest format that gets a line feed appended; longer ones go out as given.
#define KELVO_MAX_FORMAT 240

// Kelvo_x64DebugPrint
//   Writes one trace line, the format followed by a line feed, when the
//   component is enabled and the level is at or below the level filter.
//   ComponentMask: DBG_PNP etc. Level: DBG_ERROR to DBG_VERBOSE.
//   Format and arguments: as for DbgPrint (%x, %I64x, %p, %s).
//   Returns nothing.
//   IRQL: <= DISPATCH_LEVEL (%s arguments must be in non-paged memory).
extern "C" VOID Kelvo_x64DebugPrint(ULONG ComponentMask, ULONG Level, PCSTR Format, ...)
{
    static const ULONG debuggerLevel[] = {
        DPFLTR_ERROR_LEVEL,    // unused: levels start at 1
        DPFLTR_ERROR_LEVEL,    // DBG_ERROR
        DPFLTR_WARNING_LEVEL,  // DBG_WARN
        DPFLTR_TRACE_LEVEL,    // DBG_TRACE
        DPFLTR_INFO_LEVEL,     // DBG_VERBOSE
    };
    CHAR line[KELVO_MAX_FORMAT + 2];
    PCSTR format = Format;
    va_list args;
    ULONG i;

    if ((ComponentMask & Kelvo_x64DebugComponents) == 0 || Level > Kelvo_x64DebugLevel) {
        return;
    }

    for (i = 0; i < KELVO_MAX_FORMAT && Format[i] != '\0'; i++) {
        line[i] = Format[i];
    }
    if (Format[i] == '\0') {
        line[i] = '\n';
        line[i + 1] = '\0';
        format = line;
    }

    va_start(args, Format);
    vDbgPrintEx(DPFLTR_IHVDRIVER_ID,
                Level < sizeof(debuggerLevel) / sizeof(debuggerLevel[0])
                    ? debuggerLevel[Level]
                    : DPFLTR_INFO_LEVEL,
                format, args);
    va_end(args);
}
