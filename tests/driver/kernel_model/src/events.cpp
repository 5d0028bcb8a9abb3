// Events and waits. Waits really block the calling thread until another
// thread sets the event; a wait that outlasts the model's limit is reported
// as a deadlock.
#include "internal.h"

#include <chrono>
#include <condition_variable>

namespace kmodel {
namespace {

// One mutex and condition variable serve all events: a set wakes every
// waiter, and each re-checks its own event.
std::mutex g_eventMutex;
std::condition_variable g_eventChanged;

}  // namespace
}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

extern "C" VOID KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard<std::mutex> lock(g_eventMutex);
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.SignalState = State ? 1 : 0;
}

extern "C" LONG KeSetEvent(PKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    LONG previous;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    g_eventChanged.notify_all();
    return previous;
}

extern "C" VOID KeClearEvent(PKEVENT Event)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");  // documented: <= DISPATCH_LEVEL
    std::lock_guard<std::mutex> lock(g_eventMutex);
    Event->Header.SignalState = 0;
}

extern "C" LONG KeResetEvent(PKEVENT Event)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard<std::mutex> lock(g_eventMutex);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" LONG KeReadStateEvent(PKEVENT Event)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReadStateEvent");  // documented: <= DISPATCH_LEVEL
    std::lock_guard<std::mutex> lock(g_eventMutex);
    return Event->Header.SignalState;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                          KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout)
{
    auto* event = static_cast<PKEVENT>(Object);
    bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    // Documented: a zero time-out may be used up to DISPATCH_LEVEL, any
    // other wait only below it.
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeWaitForSingleObject");
    if (!poll) {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            ReportViolation("WaitAtDispatchLevel",
                            "KeWaitForSingleObject with a non-zero time-out at IRQL %d",
                            KeGetCurrentIrql());
        }
        CheckNoSpinLockHeld("KeWaitForSingleObject");
    }

    std::unique_lock<std::mutex> lock(g_eventMutex);
    auto signalled = [event] { return event->Header.SignalState != 0; };
    bool done;
    if (poll) {
        done = signalled();
    } else if (Timeout != nullptr) {
        // Relative time-outs are negative, in 100 ns units.
        LONGLONG units = Timeout->QuadPart < 0 ? -Timeout->QuadPart : 0;
        done = g_eventChanged.wait_for(lock, std::chrono::microseconds(units / 10), signalled);
    } else {
        int limit = M().waitLimitMs;
        done = g_eventChanged.wait_for(lock, std::chrono::milliseconds(limit), signalled);
        if (!done) {
            lock.unlock();
            ReportViolation("WaitNeverSatisfied",
                            "a wait without time-out on event %p was not satisfied within %d ms "
                            "(deadlock?)",
                            Object, limit);
            return STATUS_TIMEOUT;
        }
    }
    if (!done) return STATUS_TIMEOUT;
    if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
    return STATUS_SUCCESS;
}
