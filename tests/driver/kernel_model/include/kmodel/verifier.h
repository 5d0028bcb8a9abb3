// Rule checking of the kernel model.
//
// Every model routine checks the rules that kernel-mode code must keep (the
// checks of Driver Verifier and Static Driver Verifier that matter for a WDM
// function driver) and reports a broken rule as a violation: a rule name and
// a message that says what the driver did. By default a violation is printed
// and the process aborts; tests install a handler that fails the running test
// instead, and tests of the model itself capture violations to look at them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kmodel {

struct Violation {
    std::string rule;
    std::string message;
};

using ViolationHandler = std::function<void(const Violation&)>;

// Installs the handler that receives every violation (nullptr: the default,
// which prints the violation and aborts). Returns the previous handler.
ViolationHandler SetViolationHandler(ViolationHandler handler);

// Reports a broken rule; printf-style message.
void ReportViolation(const char* rule, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// While alive, collects violations instead of passing them to the handler.
class ViolationCapture {
public:
    ViolationCapture();
    ~ViolationCapture();
    ViolationCapture(const ViolationCapture&) = delete;
    ViolationCapture& operator=(const ViolationCapture&) = delete;

    std::vector<Violation> violations() const;
    bool Has(const std::string& rule) const;
    std::string Describe() const;  // all collected violations, one per line

private:
    ViolationHandler previous_;
};

}  // namespace kmodel
