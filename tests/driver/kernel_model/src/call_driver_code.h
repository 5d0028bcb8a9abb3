// Wrapper for every call from the model into driver code.
#pragma once

#include "kmodel/irql.h"
#include "kmodel/verifier.h"

namespace kmodel {
namespace internal {

// Records the caller's IRQL and held spin-lock count before running driver code.
template <typename F>
auto CallDriverCode(PDEVICE_OBJECT device, const char* what, F&& body) -> decltype(body())
{
    KIRQL irql = KeGetCurrentIrql();
    int locks = HeldSpinLocks();
    PushFrame(device);
    // Checker's destructor runs on return and on unwinding. It pops the frame and reports spin
    // locks gained or an IRQL changed by the body. It restores the IRQL so the model continues at
    // the caller's level.
    struct Checker {
        KIRQL irql;
        int locks;
        const char* what;
        ~Checker()
        {
            PopFrame();
            if (HeldSpinLocks() != locks) {
                ReportViolation("SpinLockHeldOnReturn",
                                "%s returned holding %d spin lock(s) it acquired", what,
                                HeldSpinLocks() - locks);
            }
            if (KeGetCurrentIrql() != irql) {
                ReportViolation("IrqlNotRestored", "%s returned at IRQL %d but was called at %d",
                                what, KeGetCurrentIrql(), irql);
                SetIrql(irql);
            }
        }
    } checker{irql, locks, what};
    return body();
}

}  // namespace internal
}  // namespace kmodel
