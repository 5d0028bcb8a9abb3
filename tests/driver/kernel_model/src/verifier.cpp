// Violation reporting.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kmodel {
namespace {

std::mutex g_handlerMutex;
// Guarded by g_handlerMutex. While empty, ReportViolation falls back to DefaultHandler.
ViolationHandler g_handler;

// One list shared by every ViolationCapture that is alive at the same time.
struct Captured {
    std::mutex mutex;
    std::vector<Violation> violations;
};
Captured g_captured;

// Used whenever no handler is installed: the rule and message go to stderr and the process aborts.
void DefaultHandler(const Violation& v)
{
    std::fprintf(stderr, "kernel model: rule %s broken: %s\n", v.rule.c_str(), v.message.c_str());
    std::abort();
}

}  // namespace

// Returns the handler it replaces so the caller can put it back. Installing an empty handler
// restores the abort default.
ViolationHandler SetViolationHandler(ViolationHandler handler)
{
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    ViolationHandler previous = g_handler;
    g_handler = std::move(handler);
    return previous;
}

void ReportViolation(const char* rule, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Messages longer than 1023 characters are cut off by vsnprintf.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    Violation v{rule, text};
    ViolationHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        // The handler is copied under the lock and called after the lock is released, so a handler
        // may itself call SetViolationHandler.
        handler = g_handler;
    }
    if (handler) {
        handler(v);
    } else {
        DefaultHandler(v);
    }
}

// Clears the shared list on entry, so a capture nested inside another one also erases what the
// outer capture had collected.
ViolationCapture::ViolationCapture()
{
    {
        std::lock_guard<std::mutex> lock(g_captured.mutex);
        g_captured.violations.clear();
    }
    previous_ = SetViolationHandler([](const Violation& v) {
        std::lock_guard<std::mutex> lock(g_captured.mutex);
        g_captured.violations.push_back(v);
    });
}

// Restores the handler that was in place at construction, so captures must end in reverse order of
// their creation.
ViolationCapture::~ViolationCapture() { SetViolationHandler(previous_); }

std::vector<Violation> ViolationCapture::violations() const
{
    std::lock_guard<std::mutex> lock(g_captured.mutex);
    return g_captured.violations;
}

bool ViolationCapture::Has(const std::string& rule) const
{
    // Linear search for an exact rule name over a copy of the collected list.
    for (const Violation& v : violations()) {
        if (v.rule == rule) return true;
    }
    return false;
}

std::string ViolationCapture::Describe() const
{
    std::string text;
    for (const Violation& v : violations()) {
        text += v.rule + ": " + v.message + "\n";
    }
    return text;
}

}  // namespace kmodel
