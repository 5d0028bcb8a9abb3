// A lower filter driver's device between the driver under test and the bus
// PDO, so that what the driver passes down is seen by the next driver, not
// only by the bus driver. Every request that arrives is recorded with a copy
// of the stack location it arrived in; how the filter answers is set per
// major (and optionally minor) function:
//   Pass()            skips its location and passes the request on at once
//   Complete(status)  completes it with `status` (a failure fails it)
//   Hold()            marks it pending, returns STATUS_PENDING and keeps it
//                     until the test passes it on or completes it
// Without a setting a request is passed on.
#pragma once

#include "kmodel/bus_pdo.h"

namespace kmodel {

struct FilterAnswer {
    enum Kind { kPass, kComplete, kHold };
    Kind kind = kPass;
    NTSTATUS status = STATUS_SUCCESS;

    static FilterAnswer Pass() { return {kPass, 0}; }
    static FilterAnswer Complete(NTSTATUS status) { return {kComplete, status}; }
    static FilterAnswer Hold() { return {kHold, 0}; }
};

class LowerFilter {
public:
    // Attaches the filter's device above `pdo` (before the driver under test
    // adds its own); it takes over the PDO's DO_POWER_PAGABLE.
    explicit LowerFilter(PDEVICE_OBJECT pdo);
    ~LowerFilter();
    LowerFilter(const LowerFilter&) = delete;
    LowerFilter& operator=(const LowerFilter&) = delete;

    PDEVICE_OBJECT device() const { return device_; }

    void SetAnswer(UCHAR major, FilterAnswer answer);
    void SetAnswer(UCHAR major, UCHAR minor, FilterAnswer answer);

    std::vector<PdoRequest> Requests() const;
    size_t CountRequests(UCHAR major, UCHAR minor) const;

    // Held requests, oldest first: passed on with a copy of the filter's
    // location (it marked them pending), or completed with a status.
    size_t HeldCount() const;
    void PassHeld();
    void CompleteHeld(NTSTATUS status);

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    FilterAnswer AnswerFor(UCHAR major, UCHAR minor) const;
    PIRP TakeHeld();

    PDEVICE_OBJECT device_;
    PDEVICE_OBJECT lower_;
    mutable std::mutex mutex_;
    struct Setting {
        UCHAR major;
        int minor;  // -1: every minor
        FilterAnswer answer;
    };
    std::vector<Setting> settings_;
    std::vector<PdoRequest> requests_;
    std::vector<PIRP> held_;
};

}  // namespace kmodel
