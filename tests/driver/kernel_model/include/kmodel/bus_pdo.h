// A bus driver's physical device object for the driver under test to attach
// to. How it answers each request is set per major (and optionally minor)
// function:
//   Complete(status)        completes at once with `status` and returns it
//   CompleteUntouched()     completes at once with IoStatus as it arrived
//   CompleteLater(status)   marks the IRP pending, returns STATUS_PENDING and
//                           completes it from another thread shortly after
//   CompleteRacing(status)  the same, but the other thread completes it at
//                           once, while the sender's dispatch routine may
//                           still be running (for ThreadSanitizer)
//   Hold()                  marks the IRP pending, returns STATUS_PENDING and
//                           keeps it until the test calls CompleteHeld
// Every request that arrives is recorded with a copy of the stack location it
// saw, its IoStatus on arrival and the IRQL it arrived at.
#pragma once

#include "kernel.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kmodel {

struct PdoAnswer {
    enum Kind { kComplete, kCompleteUntouched, kCompleteLater, kHold };
    Kind kind = kComplete;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL completionIrql = PASSIVE_LEVEL;  // IRQL of a later completion
    bool racing = false;                   // a later completion without delay

    static PdoAnswer Complete(NTSTATUS status) { return {kComplete, status, PASSIVE_LEVEL}; }
    static PdoAnswer CompleteUntouched() { return {kCompleteUntouched, 0, PASSIVE_LEVEL}; }
    static PdoAnswer CompleteLater(NTSTATUS status, KIRQL irql = PASSIVE_LEVEL)
    {
        return {kCompleteLater, status, irql};
    }
    static PdoAnswer CompleteRacing(NTSTATUS status, KIRQL irql = PASSIVE_LEVEL)
    {
        return {kCompleteLater, status, irql, true};
    }
    static PdoAnswer Hold() { return {kHold, 0, PASSIVE_LEVEL}; }
};

struct PdoRequest {
    PIRP irp;
    UCHAR major;
    UCHAR minor;
    IO_STACK_LOCATION location;  // as the PDO received it
    IO_STATUS_BLOCK ioStatus;    // IoStatus on arrival
    KIRQL irql;
};

// Whether a request arrived in a location already marked pending.
inline bool ArrivedMarkedPending(const PdoRequest& r)
{
    return (r.location.Control & SL_PENDING_RETURNED) != 0;
}

class BusPdo {
public:
    // `flags` are added to the PDO's device object flags (DO_POWER_PAGABLE).
    explicit BusPdo(ULONG flags = 0);
    ~BusPdo();
    BusPdo(const BusPdo&) = delete;
    BusPdo& operator=(const BusPdo&) = delete;

    PDEVICE_OBJECT device() const { return device_; }

    // Answer for every request of a major function, or of one minor function.
    // Without a setting a request is completed with STATUS_SUCCESS.
    void SetAnswer(UCHAR major, PdoAnswer answer);
    void SetAnswer(UCHAR major, UCHAR minor, PdoAnswer answer);

    // Called on the receiving thread for every request as it arrives, before
    // it is answered (for looking at the driver's state at that moment).
    void OnRequest(std::function<void(const PdoRequest&)> observer);

    // Called on the receiving thread for every request as it arrives, after
    // the observer; an answer it returns is used instead of the settings
    // above (for answers that depend on the request's parameters, such as a
    // power request's type, or that a test draws at random).
    using AnswerChooser = std::function<std::optional<PdoAnswer>(const PdoRequest&)>;
    void ChooseAnswers(AnswerChooser chooser);

    std::vector<PdoRequest> Requests() const;
    size_t CountRequests(UCHAR major) const;
    size_t CountRequests(UCHAR major, UCHAR minor) const;

    // Held IRPs, and completing them (oldest first) with a status.
    size_t HeldCount() const;
    void CompleteHeld(NTSTATUS status);
    // Completes one particular held IRP with a status; false when the PDO
    // does not hold it.
    bool CompleteHeldIrp(PIRP irp, NTSTATUS status);

    // Waits until every later completion (of any bus PDO) has run.
    static void WaitForLaterCompletions();

    // Dispatch routine of the model bus driver (internal).
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    PdoAnswer AnswerFor(UCHAR major, UCHAR minor) const;

    PDEVICE_OBJECT device_;
    mutable std::mutex mutex_;
    struct Setting {
        UCHAR major;
        int minor;  // -1: every minor
        PdoAnswer answer;
    };
    std::vector<Setting> settings_;
    std::function<void(const PdoRequest&)> observer_;
    AnswerChooser chooser_;
    std::vector<PdoRequest> requests_;
    std::vector<PIRP> held_;
};

}  // namespace kmodel
