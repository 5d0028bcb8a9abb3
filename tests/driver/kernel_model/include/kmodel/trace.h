// Debugger output of the kernel model: DbgPrintEx and vDbgPrintEx record
// each message, formatted as the kernel formats it.
#pragma once

#include "kernel.h"

#include <string>
#include <vector>

namespace kmodel {

struct TraceLine {
    ULONG componentId;  // DPFLTR_..._ID
    ULONG level;        // DPFLTR_..._LEVEL
    std::string text;   // the message without its final line feed
    bool endsLine;      // whether the message ended with a line feed
};

std::vector<TraceLine> TraceLines();
void ClearTrace();

// A pointer as %p prints it in kernel debugger output.
std::string PointerText(const void* p);

}  // namespace kmodel
