// Current IRQL per thread, spin locks, and the per-thread record of which
// device's driver code is running.
#include "internal.h"

#include <algorithm>
#include <atomic>

namespace kmodel {
namespace {

// The IRQL is kept per thread. A new thread starts at PASSIVE_LEVEL, and only SetIrql and the spin
// lock acquire and release calls change it.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Spin locks held by this thread, in acquire order. They are used to catch recursive acquisition,
// release by a thread that does not hold the lock, and calls made while any lock is held.
thread_local std::vector<PKSPIN_LOCK> t_locks;
// Stack of devices whose driver code is running on this thread; the last entry is the innermost
// call.
thread_local std::vector<PDEVICE_OBJECT> t_frames;

}  // namespace

// Sets the thread's IRQL with no checks and returns the old value, so the caller can restore it
// later.
KIRQL SetIrql(KIRQL irql)
{
    KIRQL previous = t_irql;
    t_irql = irql;
    return previous;
}

int HeldSpinLocks() { return static_cast<int>(t_locks.size()); }

namespace internal {

// Returns null when no frame has been pushed on this thread. Each PushFrame must be paired with a
// PopFrame around the call into driver code.
PDEVICE_OBJECT CurrentDevice() { return t_frames.empty() ? nullptr : t_frames.back(); }
void PushFrame(PDEVICE_OBJECT device) { t_frames.push_back(device); }
void PopFrame() { t_frames.pop_back(); }

void CheckNoSpinLockHeld(const char* operation)
{
    if (!t_locks.empty()) {
        ReportViolation("SpinLockHeldAcrossCall", "%s called while holding a spin lock", operation);
    }
}

void CheckIrqlAtMost(KIRQL maximum, const char* operation)
{
    if (t_irql > maximum) {
        ReportViolation("IrqlTooHigh", "%s called at IRQL %d; allowed up to %d", operation, t_irql,
                        maximum);
    }
}

}  // namespace internal
}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

extern "C" KIRQL KeGetCurrentIrql(void) { return t_irql; }

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    // An IRQL above DISPATCH_LEVEL is reported, but the lock is still acquired.
    if (t_irql > DISPATCH_LEVEL) {
        ReportViolation("IrqlTooHigh", "KeAcquireSpinLockRaiseToDpc called at IRQL %d", t_irql);
    }
    // Spinning on a word this thread already set would never end. So the recursion is reported and
    // the call returns without changing the IRQL or the lock list.
    if (std::find(t_locks.begin(), t_locks.end(), SpinLock) != t_locks.end()) {
        ReportViolation("SpinLockRecursion",
                        "spin lock %p acquired again by the thread that holds it (deadlock)",
                        static_cast<void*>(SpinLock));
        return t_irql;
    }
    KIRQL previous = t_irql;
    // IRQL is raised before spinning, so the lock is both awaited and held at DISPATCH_LEVEL.
    t_irql = DISPATCH_LEVEL;
    auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(SpinLock);
    ULONG_PTR expected = 0;
    // The lock word is 0 when free and 1 when held. On failure compare_exchange_weak writes the
    // current value into expected, and it can also fail spuriously, so expected is reset to 0 each
    // time. Yielding lets the owning thread run.
    while (!word->compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
    t_locks.push_back(SpinLock);
    return previous;
}

extern "C" VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    auto held = std::find(t_locks.begin(), t_locks.end(), SpinLock);
    if (held == t_locks.end()) {
        ReportViolation("SpinLockReleaseNotHeld",
                        "spin lock %p released by a thread that does not hold it",
                        static_cast<void*>(SpinLock));
        return;
    }
    // A lock must be released at the DISPATCH_LEVEL set by acquisition. A mismatch is reported,
    // but the release still goes ahead.
    if (t_irql != DISPATCH_LEVEL) {
        ReportViolation("IrqlNotRestored",
                        "IRQL changed to %d while holding spin lock %p (expected DISPATCH_LEVEL)",
                        t_irql, static_cast<void*>(SpinLock));
    }
    t_locks.erase(held);
    // The release-order store makes writes done under the lock visible to the next acquirer. The
    // IRQL then becomes the caller's value, normally the one acquisition returned.
    reinterpret_cast<std::atomic<ULONG_PTR>*>(SpinLock)->store(0, std::memory_order_release);
    t_irql = NewIrql;
}
