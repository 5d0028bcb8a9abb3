// Debugger output. Messages are formatted as the kernel's DbgPrint formats
// them: %I64x takes a 64-bit value, %p prints 16 upper-case hex digits.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kmodel {
namespace {

// Formats one message; `args` is consumed.
std::string FormatKernelMessage(const char* format, va_list args)
{
    // Walks the format one character at a time. Plain characters are copied and "%%" gives one
    // percent sign. Every other directive is split into flags, width and precision, then a size
    // prefix, then a conversion.
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // Flags, width and precision are passed on to snprintf as written.
        std::string directive = "%";
        p++;
        while (*p != '\0' && std::strchr("-+ #0123456789.", *p) != nullptr) directive += *p++;
        enum { kInt, kLong, kLongLong, kSize } size = kInt;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = kLongLong;
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = kLongLong;
            p += 2;
        } else if (p[0] == 'l') {
            size = kLong;
            p++;
        } else if (p[0] == 'z' || p[0] == 'I') {
            size = kSize;
            p++;
        } else {
            while (*p == 'h') p++;
        }
        char conversion = *p;
        // A directive cut off by the end of the string stops formatting, and its partial text is
        // not printed.
        if (conversion == '\0') break;
        p++;
        char buffer[128];
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long value;
            bool isSigned = conversion == 'd' || conversion == 'i';
            // Every integer is widened to 64 bits and printed with an "ll" conversion, so the
            // directive's flags and width still apply. Signed values are sign-extended first, so
            // -1 passed to %d is printed as -1 by %lld.
            if (size == kLongLong || size == kSize) {
                value = va_arg(args, unsigned long long);
            } else if (size == kLong) {
                // The kernel's long is 32 bits.
                value = isSigned ? (unsigned long long)(long long)(int)va_arg(args, long)
                                 : (unsigned)va_arg(args, unsigned long);
            } else {
                value = isSigned ? (unsigned long long)(long long)va_arg(args, int)
                                 : va_arg(args, unsigned);
            }
            std::string s = directive + "ll" + conversion;
            std::snprintf(buffer, sizeof(buffer), s.c_str(), value);
            out += buffer;
            break;
        }
        case 'c':
            out += static_cast<char>(va_arg(args, int));
            break;
        case 's': {
            const char* text = va_arg(args, const char*);
            std::snprintf(buffer, sizeof(buffer), (directive + "s").c_str(), text ? text : "(null)");
            // A string as long as the buffer or longer is appended whole, without its width or
            // precision; shorter strings use the formatted buffer. A null pointer prints "(null)".
            out += text && std::strlen(text) >= sizeof(buffer) ? text : buffer;
            break;
        }
        case 'p':
            // %p ignores any flags or width and always prints 16 upper-case hex digits.
            std::snprintf(buffer, sizeof(buffer), "%016llX",
                          static_cast<unsigned long long>(
                              reinterpret_cast<uintptr_t>(va_arg(args, void*))));
            out += buffer;
            break;
        default:
            // An unknown conversion is copied back as written and consumes no argument.
            out += directive;
            out += conversion;
            break;
        }
    }
    return out;
}

}  // namespace

std::vector<TraceLine> TraceLines()
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    // Returns a copy of every recorded line, taken under the model mutex.
    return internal::M().trace;
}

void ClearTrace()
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    internal::M().trace.clear();
}

std::string PointerText(const void* p)
{
    char buffer[32];
    // Uses the same 16-digit form as %p, so tests can look for a pointer in trace text.
    std::snprintf(buffer, sizeof(buffer), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

extern "C" ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist)
{
    va_list copy;
    // The formatter consumes the list it is given, so it works on a copy and leaves arglist to the
    // caller.
    va_copy(copy, arglist);
    std::string text = FormatKernelMessage(Format, copy);
    va_end(copy);
    // One trailing newline is stripped and recorded as endsLine; "a\n\n" keeps the text "a\n".
    bool endsLine = !text.empty() && text.back() == '\n';
    if (endsLine) text.pop_back();
    std::lock_guard<std::mutex> lock(M().mutex);
    M().trace.push_back(TraceLine{ComponentId, Level, text, endsLine});
    return STATUS_SUCCESS;
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG result = vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return result;
}
