// IRPs as a test sees them: building a request, sending it to the top of a
// stack as the I/O manager or PnP manager does, and reading its outcome.
#pragma once

#include "kernel.h"

#include <functional>

namespace kmodel {

// Allocates an IRP with `stackSize` locations and fills the first location
// the receiving driver will see with `major` and `minor`. IoStatus.Status
// starts as STATUS_NOT_SUPPORTED (what the PnP manager sends). The test owns
// the IRP; the model frees it at Reset.
PIRP NewIrp(CCHAR stackSize, UCHAR major, UCHAR minor);

// The stack location the receiving driver will see, for setting parameters.
PIO_STACK_LOCATION FirstLocation(PIRP irp);

// Sends the IRP to `device` as the I/O manager does and returns the status
// that the dispatch routine returned. The model checks the dispatch against
// the rules as it returns.
NTSTATUS SendIrp(PDEVICE_OBJECT device, PIRP irp);

// Makes `device` the holder of the IRP without calling its dispatch routine,
// as if its dispatch routine had received it and kept it (for placing IRPs
// on a driver's queue directly).
void HandIrpTo(PDEVICE_OBJECT device, PIRP irp);

// Runs `body` as code of the driver of `device` (for calling a driver
// routine directly from a test): IRPs the device holds may be completed or
// passed down, and IRQL and spin locks must be as before when it returns.
void RunAsDevice(PDEVICE_OBJECT device, const std::function<void()>& body);

struct IrpOutcome {
    bool completed = false;       // completion has run past the top location
    NTSTATUS status = 0;          // IoStatus.Status at that moment
    ULONG_PTR information = 0;    // IoStatus.Information at that moment
    bool pendingReturned = false; // PendingReturned at the top location
    int completions = 0;          // IofCompleteRequest calls that started a completion
};
IrpOutcome OutcomeOf(PIRP irp);

// Number of PoStartNextPowerIrp calls made for the IRP.
int StartNextPowerCalls(PIRP irp);

// A test's IRP whose completion has finished is filled with 0xDD bytes and,
// under AddressSanitizer, made unreadable, so that a driver touching it is
// stopped at the access. Until Reset, only fill it (for tests of the model
// that look at the violation reported for a later use instead).
void FillCompletedIrpsOnly();
// Whether a test's IRP is poisoned as above.
bool IsPoisoned(PIRP irp);

}  // namespace kmodel
