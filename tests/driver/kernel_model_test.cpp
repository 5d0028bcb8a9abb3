// The kernel model itself: it behaves as the kernel does where the driver
// relies on it, and it catches the faults a driver can make. Each faulty
// behaviour is a small dispatch routine of a stand-in driver.
#include "driver_fixture.h"

#include <chrono>
#include <functional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Body of the current test's driver. Every major function of the loaded driver routes here, so
// each test or row installs its own behaviour before sending.
std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> g_dispatch;
// Acquired and left held by the "return holding a spin lock" row; the loop in CatchesDriverFaults
// releases it afterwards.
KSPIN_LOCK g_leftLock;

NTSTATUS StandInDispatch(PDEVICE_OBJECT device, PIRP irp) { return g_dispatch(device, irp); }

NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every MajorFunction slot points to StandInDispatch, whatever the request.
    for (auto& slot : driver->MajorFunction) slot = StandInDispatch;
    return STATUS_SUCCESS;
}

// A stand-in function driver attached above a bus PDO.
class StandInTest : public ModelTest {
protected:
    // Builds a two-device stack: an FDO of the loaded driver attached above a BusPdo. lower_ is
    // the device IoAttachDeviceToDeviceStack returned. DO_DEVICE_INITIALIZING is cleared, as an
    // AddDevice routine does before it returns.
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, kmodel::LoadDriver(StandInEntry, u"\\REGISTRY\\S", &driver_));
        pdo_ = std::make_unique<kmodel::BusPdo>();
        ASSERT_EQ(STATUS_SUCCESS,
                  IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_));
        lower_ = IoAttachDeviceToDeviceStack(fdo_, pdo_->device());
        fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override
    {
        // Waits for the PDO's deferred completions before teardown. The FDO is detached and
        // deleted only if a row has not already deleted it.
        pdo_->WaitForLaterCompletions();
        if (!kmodel::IsDeleted(fdo_)) {
            IoDetachDevice(lower_);
            IoDeleteDevice(fdo_);
        }
        // Cleared so that no dispatch body, with its captures, outlives its test.
        g_dispatch = nullptr;
        ModelTest::TearDown();
    }

    NTSTATUS Send(UCHAR major, UCHAR minor = 0)
    {
        // Each send allocates a fresh IRP sized to the FDO's stack and keeps it in irp_, so the
        // test can query its outcome after SendIrp returns.
        irp_ = kmodel::NewIrp(fdo_->StackSize, major, minor);
        return kmodel::SendIrp(fdo_, irp_);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<kmodel::BusPdo> pdo_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PIRP irp_ = nullptr;
};

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    // Skipping hands the driver's own location to the lower driver unchanged, and the lower status
    // is returned as is.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    // The status written is also returned, since a dispatch routine that completes a request must
    // return that status.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CompleteAgainAndContinue(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // Completes the IRP again from inside its own completion routine and lets completion continue,
    // which is the reuse the model reports.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Stops completion of a request the driver allocated itself and frees it.
NTSTATUS FreeAndStop(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request built with IoBuildSynchronousFsdRequest and waits for it.
NTSTATUS SendSynchronous(PDEVICE_OBJECT lower, UCHAR major, UCHAR minor, NTSTATUS initial,
                         bool freeFirst)
{
    // The event and status block live on this frame. Waiting when the call pends keeps them valid
    // until completion signals the event.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP own = IoBuildSynchronousFsdRequest(major, lower, nullptr, 0, nullptr, &event, &iosb);
    if (freeFirst) IoFreeIrp(own);  // not the driver's to free
    // The minor function goes into the next location, the one the lower driver reads.
    IoGetNextIrpStackLocation(own)->MinorFunction = minor;
    // `initial` is the status the request carries down. PnP requests should start as
    // STATUS_NOT_SUPPORTED, so passing STATUS_SUCCESS here triggers PnpIrpStatusNotInitialized.
    own->IoStatus.Status = initial;
    if (IoCallDriver(lower, own) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return iosb.Status;
}

// Sends a request built with IoAllocateIrp; `stop` says whether its
// completion routine keeps and frees it.
void SendAllocated(PDEVICE_OBJECT lower, UCHAR major, UCHAR minor, bool stop)
{
    // Sized to the lower stack, so the IRP has locations only for the drivers below. Without
    // `stop`, no completion routine frees it, and completion runs to the top.
    PIRP own = IoAllocateIrp(lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    own->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (stop) IoSetCompletionRoutine(own, FreeAndStop, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(lower, own);
}

NTSTATUS FailOnTheWayUp(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // Marks pending when the lower driver pended, as any routine that lets completion continue
    // must. It then overwrites a successful status with failure on the way up.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// One row of CatchesDriverFaults: the rule the model must report when `dispatch` runs against a
// PDO that gives `answer`. `minor` defaults to 0.
struct FaultCase {
    const char* name;
    const char* rule;
    UCHAR major;
    std::function<NTSTATUS(PDEVICE_OBJECT lower, PDEVICE_OBJECT self, PIRP irp)> dispatch;
    kmodel::PdoAnswer answer;
    UCHAR minor = 0;
};

TEST_F(StandInTest, CatchesDriverFaults)
{
    // The rows that touch an IRP after its completion look at the model's
    // report, not at AddressSanitizer's stop.
    kmodel::FillCompletedIrpsOnly();
    const FaultCase cases[] = {
        {"complete twice", "DoubleCompletion", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             // Second completion of the same IRP.
             return Complete(irp, STATUS_SUCCESS);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"pass down and complete", "DoubleCompletion", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PassDown(lower, irp);
             // The PDO holds the IRP, so this completion comes first; the loop's CompleteHeld then
             // makes the second one.
             return Complete(irp, STATUS_SUCCESS);
         },
         kmodel::PdoAnswer::Hold()},
        {"pass down twice", "IrpUsedAfterCompletion", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PassDown(lower, irp);
             // The first pass down has already been completed by the PDO, so the second call uses
             // a completed IRP.
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"pending without mark", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoCallDriver(lower, irp);
             // Returns pending without IoMarkIrpPending, although the lower driver completed the
             // request.
             return STATUS_PENDING;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"mark but return success", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             Complete(irp, STATUS_SUCCESS);
             // The IRP is marked pending, but the dispatch returns success.
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"lower pends, copy without propagating", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             // The PDO completes later, so STATUS_PENDING comes back from below. The routine
             // returns success without propagating PendingReturned.
             IoSetCompletionRoutine(
                 irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_SUCCESS; },
                 nullptr, TRUE, TRUE, TRUE);
             return IoCallDriver(lower, irp);
         },
         kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS)},
        {"mark, skip and return the lower status", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             // The mark sits in the driver's own location, but the returned status comes from
             // below and is success, not STATUS_PENDING.
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"return success while the lower driver holds it", "ReturnedWhileHeld",
         IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PassDown(lower, irp);
             // The PDO still holds the request when the dispatch returns success.
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Hold()},
        {"return without completing", "ReturnedWhileHeld", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"complete with pending", "CompletedWithPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             // STATUS_PENDING is the final status of a completed request.
             irp->IoStatus.Status = STATUS_PENDING;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"neither skip nor copy", "StackLocationNotSetUp", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(lower, irp); },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"completion routine reuses without more processing", "CompletionRoutineReusedIrp",
         IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             // The routine completes again and returns success instead of
             // STATUS_MORE_PROCESSING_REQUIRED.
             IoSetCompletionRoutine(irp, CompleteAgainAndContinue, nullptr, TRUE, TRUE, TRUE);
             IoCallDriver(lower, irp);
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"call down holding a spin lock", "SpinLockHeldAcrossCall", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             KSPIN_LOCK lock = 0;
             // Acquiring raises to DISPATCH_LEVEL, and the lock is still held across the call
             // down.
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             NTSTATUS status = PassDown(lower, irp);
             KeReleaseSpinLock(&lock, old);
             return status;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"return holding a spin lock", "SpinLockHeldOnReturn", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             NTSTATUS status = PassDown(lower, irp);
             KeAcquireSpinLockRaiseToDpc(&g_leftLock);  // released by the test afterwards
             return status;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"wait at DISPATCH_LEVEL", "WaitAtDispatchLevel", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             // The event starts signalled, so the wait returns at once; the report rests on the
             // IRQL alone.
             KIRQL old = kmodel::SetIrql(DISPATCH_LEVEL);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
             kmodel::SetIrql(old);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"IRQL left raised", "IrqlNotRestored", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             NTSTATUS status = PassDown(lower, irp);
             // Raised after passing down and never lowered before returning.
             kmodel::SetIrql(DISPATCH_LEVEL);
             return status;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"power IRP without PoStartNextPowerIrp", "PoStartNextPowerIrp", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) { return PassDown(lower, irp); },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_SET_POWER},
        {"PoStartNextPowerIrp twice", "PoStartNextPowerIrp", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PoStartNextPowerIrp(irp);
             PoStartNextPowerIrp(irp);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_QUERY_POWER},
        {"PoStartNextPowerIrp after skipping", "PoStartNextPowerIrp", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoSkipCurrentIrpStackLocation(irp);
             // After skipping, CurrentLocation is no longer the driver's own, so the location
             // check in PoStartNextPowerIrp fails.
             PoStartNextPowerIrp(irp);
             return PoCallDriver(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_SET_POWER},
        {"completion routine never calls PoStartNextPowerIrp", "PoStartNextPowerIrp", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             // With a copy, the driver keeps its location, but neither the dispatch nor the
             // routine calls PoStartNextPowerIrp.
             IoSetCompletionRoutine(
                 irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_SUCCESS; },
                 nullptr, TRUE, TRUE, TRUE);
             return PoCallDriver(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_QUERY_POWER},
        {"mark pending, skip, return pending", "PendingFlagPassedDown", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // The mark lands in the location that skipping then hands to the lower driver, and
             // STATUS_PENDING is returned as well.
             IoMarkIrpPending(irp);
             PassDown(lower, irp);
             return STATUS_PENDING;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"cancel-stop completed without passing down", "MustPassDown", IRP_MJ_PNP,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_CANCEL_STOP_DEVICE},
        {"succeeded query kept from the drivers below", "MustPassDown", IRP_MJ_PNP,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_QUERY_PNP_DEVICE_STATE},
        {"set-power kept from the drivers below", "MustPassDown", IRP_MJ_POWER,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             // PoStartNextPowerIrp is called, so the only fault is completing set-power at the
             // top.
             PoStartNextPowerIrp(irp);
             return Complete(irp, STATUS_SUCCESS);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_SET_POWER},
        {"cancel-remove that succeeded below failed on the way up", "MustNotFail", IRP_MJ_PNP,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             // The lower driver succeeds the cancel-remove, and the routine turns it into failure.
             IoSetCompletionRoutine(irp, FailOnTheWayUp, nullptr, TRUE, TRUE, TRUE);
             return IoCallDriver(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_CANCEL_REMOVE_DEVICE},
        {"system set-power failed", "MustNotFail", IRP_MJ_POWER,  // zeroed: SystemPowerState
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT device, PIRP irp, PVOID context) -> NTSTATUS {
                     // Calling PoStartNextPowerIrp here leaves the failed status as the row's only
                     // fault.
                     PoStartNextPowerIrp(irp);
                     return FailOnTheWayUp(device, irp, context);
                 },
                 nullptr, TRUE, TRUE, TRUE);
             return PoCallDriver(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_SET_POWER},
        {"request kept for ever", "IrpLost", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             // Marked pending and never completed or passed down. CheckNoLostRequests reports it,
             // and the loop completes it afterwards.
             IoMarkIrpPending(irp);
             return STATUS_PENDING;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"event read above DISPATCH_LEVEL", "IrqlTooHigh", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             // KeReadStateEvent is allowed up to DISPATCH_LEVEL; this call is one level above.
             KIRQL old = kmodel::SetIrql(DISPATCH_LEVEL + 1);
             KeReadStateEvent(&event);
             kmodel::SetIrql(old);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"power to a pageable stack at DISPATCH_LEVEL", "PowerPageableIrql", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // Marks the lower device pageable and sends to it at DISPATCH_LEVEL. The flag is
             // cleared afterwards, so later rows see the device unchanged.
             lower->Flags |= DO_POWER_PAGABLE;
             KIRQL old = kmodel::SetIrql(DISPATCH_LEVEL);
             PoStartNextPowerIrp(irp);
             NTSTATUS status = PassDown(lower, irp);
             kmodel::SetIrql(old);
             lower->Flags &= ~DO_POWER_PAGABLE;
             return status;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS), IRP_MN_SET_POWER},
        {"power request from IoAllocateIrp", "AllocatedPowerIrp", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // A power request the driver built with IoAllocateIrp; FreeAndStop frees it on
             // completion.
             SendAllocated(lower, IRP_MJ_POWER, IRP_MN_SET_POWER, true);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"allocated request completed to the top", "AllocatedIrpNotStopped",
         IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // Without `stop`, the allocated request completes all the way up with no routine to
             // keep it.
             SendAllocated(lower, IRP_MJ_SYSTEM_CONTROL, 0, false);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"built PnP request not initialized", "PnpIrpStatusNotInitialized", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // A PnP request sent down starting as STATUS_SUCCESS.
             SendSynchronous(lower, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, false);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"synchronous request freed by the driver", "BadIrpFree", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // Frees the built request before sending it.
             SendSynchronous(lower, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED,
                             true);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"synchronous power request", "BuiltIrpMajor", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             // A built request with a power major function.
             SendSynchronous(lower, IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE, STATUS_NOT_SUPPORTED,
                             false);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"call a deleted device", "DeviceUsedAfterDelete", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT self, PIRP irp) {
             // The driver detaches and deletes its own device, then sends the request to it. It
             // completes the request last, so the request is not also reported as lost.
             IoDetachDevice(lower);
             IoDeleteDevice(self);
             IoSkipCurrentIrpStackLocation(irp);
             IoCallDriver(self, irp);
             return Complete(irp, STATUS_SUCCESS);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row sets the PDO's answer for its major function and installs its dispatch. c is
        // captured by reference; the array lives until the loop ends, and g_dispatch is replaced
        // for each row.
        pdo_->SetAnswer(c.major, c.answer);
        PDEVICE_OBJECT lower = lower_;
        g_dispatch = [&c, lower](PDEVICE_OBJECT self, PIRP irp) {
            return c.dispatch(lower, self, irp);
        };
        {
            // The capture covers the send and all the cleanup below, so reports raised during
            // cleanup also land in it. Its handler is restored before the next row.
            kmodel::ViolationCapture capture;
            Send(c.major, c.minor);
            pdo_->WaitForLaterCompletions();
            while (pdo_->HeldCount() > 0) pdo_->CompleteHeld(STATUS_SUCCESS);
            // Only the "return holding a spin lock" row leaves a lock. It is released at
            // DISPATCH_LEVEL with PASSIVE_LEVEL as the previous IRQL, so the IRQL ends at passive.
            if (kmodel::HeldSpinLocks() > 0) {
                kmodel::SetIrql(DISPATCH_LEVEL);
                KeReleaseSpinLock(&g_leftLock, PASSIVE_LEVEL);
            }
            // Resets the IRQL for rows that left it raised.
            kmodel::SetIrql(PASSIVE_LEVEL);
            // Runs the lost-request check now, so rows such as "request kept for ever" report
            // inside this row's capture.
            kmodel::CheckNoLostRequests();
            EXPECT_TRUE(capture.Has(c.rule)) << "caught instead:\n" << capture.Describe();
            // A request the faulty driver kept is let go, so that the next
            // row starts clean.
            if (!kmodel::OutcomeOf(irp_).completed && !kmodel::IsDeleted(fdo_)) {
                // The leftover request is completed as the FDO's driver code, so the next row
                // starts without it.
                kmodel::RunAsDevice(fdo_, [this] { Complete(irp_, STATUS_SUCCESS); });
            }
        }
        if (kmodel::IsDeleted(fdo_)) break;  // the last case takes the device away
    }
}

TEST_F(StandInTest, CompletionRunsRoutinesUpTheStackAndHonoursMoreProcessing)
{
    // Copy + completion routine that stops completion; the driver then owns
    // the IRP again and completes it itself, as a forward-and-wait does.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Forward-and-wait: the routine signals only when PendingReturned is set; otherwise
    // IoCallDriver returns the final status directly and nothing waits.
    g_dispatch = [this, &event](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT device, PIRP irp, PVOID context) -> NTSTATUS {
                EXPECT_NE(nullptr, device);
                if (irp->PendingReturned) {
                    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                }
                // Stopping completion here leaves the IRP uncompleted and owned by this driver
                // when the dispatch checks it.
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &event, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(lower_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = irp->IoStatus.Status;
        }
        EXPECT_FALSE(kmodel::OutcomeOf(irp).completed);
        return Complete(irp, status);
    };
    pdo_->SetAnswer(IRP_MJ_PNP, kmodel::PdoAnswer::CompleteLater(STATUS_UNSUCCESSFUL));
    // The PDO fails the request later. The top status is that failure. completions is 2, once by
    // the PDO and once by the dispatch. pendingReturned is false because the dispatch waited and
    // returned a final status.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(IRP_MJ_PNP));
    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp_);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, outcome.status);
    EXPECT_FALSE(outcome.pendingReturned);
    EXPECT_EQ(2, outcome.completions);
}

TEST_F(StandInTest, PendingPropagatesThroughSkippedLocations)
{
    // With skipped locations and a PDO that completes later, PendingReturned must reach the top
    // and the dispatch returns STATUS_PENDING from below.
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return PassDown(lower_, irp); };
    pdo_->SetAnswer(IRP_MJ_SYSTEM_CONTROL, kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS));
    EXPECT_EQ(STATUS_PENDING, Send(IRP_MJ_SYSTEM_CONTROL));
    // Waits so the later completion has happened before the outcome is read.
    pdo_->WaitForLaterCompletions();
    EXPECT_TRUE(kmodel::OutcomeOf(irp_).pendingReturned);
}

// What the platform accepts, the model accepts: no violation for any of these.
TEST_F(StandInTest, AcceptsWhatThePlatformAccepts)
{
    // One row: a dispatch the model must accept without any violation, and the request it answers.
    struct Accepted {
        const char* name;
        UCHAR major, minor;
        std::function<NTSTATUS(PIRP)> dispatch;
    };
    const Accepted cases[] = {
        {"wait-wake passed down without PoStartNextPowerIrp", IRP_MJ_POWER, IRP_MN_WAIT_WAKE,
         [this](PIRP irp) { return PassDown(lower_, irp); }},
        {"PoStartNextPowerIrp in the completion routine", IRP_MJ_POWER, IRP_MN_SET_POWER,
         [this](PIRP irp) {
             // Marks pending before passing down and returns pending. PoStartNextPowerIrp runs in
             // the routine, where the driver's own location is current again.
             IoMarkIrpPending(irp);
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                     PoStartNextPowerIrp(irp);
                     return STATUS_SUCCESS;
                 },
                 nullptr, TRUE, TRUE, TRUE);
             PoCallDriver(lower_, irp);
             return STATUS_PENDING;
         }},
        {"marked pending, copied down", IRP_MJ_SYSTEM_CONTROL, 0,
         [this](PIRP irp) {
             IoMarkIrpPending(irp);
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoCallDriver(lower_, irp);
             return STATUS_PENDING;
         }},
        {"cancel failed while the device is being removed", IRP_MJ_PNP,
         IRP_MN_CANCEL_REMOVE_DEVICE, [](PIRP irp) { return Complete(irp, STATUS_DELETE_PENDING); }},
        {"query vetoed without the drivers below", IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE,
         [](PIRP irp) { return Complete(irp, STATUS_UNSUCCESSFUL); }},
        {"a cancel's failure below passed on", IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE,
         [this](PIRP irp) { return PassDown(lower_, irp); }},
        {"own requests built, sent and freed by the rules", IRP_MJ_SYSTEM_CONTROL, 0,
         [this](PIRP irp) {
             // A PnP request starting as STATUS_NOT_SUPPORTED, and an allocated power request that
             // its completion routine stops and frees.
             SendSynchronous(lower_, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED,
                             false);
             SendAllocated(lower_, IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE, true);
             return PassDown(lower_, irp);
         }},
    };
    // Set for the major and minor pair, so only the cancel-stop row sees the failure.
    pdo_->SetAnswer(IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE,
                    kmodel::PdoAnswer::Complete(STATUS_UNSUCCESSFUL));
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        g_dispatch = [&c](PDEVICE_OBJECT, PIRP irp) { return c.dispatch(irp); };
        // One capture per row; an empty Describe means nothing was reported.
        kmodel::ViolationCapture capture;
        Send(c.major, c.minor);
        EXPECT_TRUE(kmodel::OutcomeOf(irp_).completed);
        EXPECT_EQ("", capture.Describe());
    }
}

// A completed request is poisoned, and the locations below the completing
// driver's are cleared on the way up.
TEST_F(StandInTest, CompletedRequestsArePoisoned)
{
    // Static so the routine without captures can write it. It starts at 0xff, so reading 0 shows
    // the model cleared the location.
    static UCHAR belowMajor = 0xff;
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                // Reads the lower driver's location as the routine sees it, after the PDO has
                // completed.
                belowMajor = IoGetNextIrpStackLocation(irp)->MajorFunction;
                return STATUS_SUCCESS;
            },
            nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(lower_, irp);
    };
    EXPECT_EQ(STATUS_SUCCESS, Send(IRP_MJ_SYSTEM_CONTROL));
    EXPECT_EQ(0, belowMajor) << "the lower driver's location was left as it was";
    // The model's own poison flag is checked, and under AddressSanitizer the IRP's memory is
    // checked as well.
    EXPECT_TRUE(kmodel::IsPoisoned(irp_));
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(__asan_address_is_poisoned(irp_));
#endif
}

TEST_F(StandInTest, SynchronousRequestsSignalTheirEvent)
{
    // A request built by the driver and sent to the top of its own stack.
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return PassDown(lower_, irp); };
    pdo_->SetAnswer(IRP_MJ_PNP, kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS));
    // Runs as the FDO's driver code. The top device comes from IoGetAttachedDeviceReference and is
    // dereferenced at the end.
    kmodel::RunAsDevice(fdo_, [this] {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fdo_);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
        ASSERT_NE(nullptr, irp);
        IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        // PnP requests start as STATUS_NOT_SUPPORTED.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        NTSTATUS status = IoCallDriver(top, irp);
        // The PDO completes later, so the call pends and the event wait returns the final status.
        EXPECT_EQ(STATUS_PENDING, status);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
        ObDereferenceObject(top);
    });
}

TEST_F(StandInTest, WorkItemsRunLaterAtPassiveLevelAndHoldTheDevice)
{
    // Static so the routine without captures can record the IRQL and device it ran with.
    static KIRQL ranAt;
    static PDEVICE_OBJECT ranFor;
    PIO_WORKITEM item = IoAllocateWorkItem(fdo_);
    {
        // Queued at DISPATCH_LEVEL, which is allowed; the routine still runs later at
        // PASSIVE_LEVEL.
        kmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
        IoQueueWorkItem(
            item,
            [](PDEVICE_OBJECT device, PVOID) {
                ranAt = KeGetCurrentIrql();
                ranFor = device;
            },
            DelayedWorkQueue, nullptr);
    }
    EXPECT_EQ(1, kmodel::QueuedWorkItems());
    {
        kmodel::ViolationCapture capture;
        // Freeing a queued item is reported and the item is kept, so it can still run and be freed
        // below.
        IoFreeWorkItem(item);
        EXPECT_TRUE(capture.Has("FreeQueuedWorkItem"));
    }
    // Runs exactly the one queued item, then drops its device reference.
    EXPECT_EQ(1, kmodel::RunQueuedWorkItems());
    EXPECT_EQ(PASSIVE_LEVEL, ranAt);
    EXPECT_EQ(fdo_, ranFor);
    IoFreeWorkItem(item);
}

TEST_F(StandInTest, PowerRequestsReachTheStackTopAndCallBack)
{
    static IO_STATUS_BLOCK seen;
    static UCHAR seenMinor;
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
        // Calls PoStartNextPowerIrp while the location is still the driver's own, before skipping.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower_, irp);
    };
    pdo_->SetAnswer(IRP_MJ_POWER, kmodel::PdoAnswer::Complete(STATUS_UNSUCCESSFUL));
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // The request names the PDO, but it is sent to the top, which is the FDO. The FDO forwards it
    // to the PDO, which fails it at once, so the callback has run before this returns.
    NTSTATUS status = PoRequestPowerIrp(
        pdo_->device(), IRP_MN_SET_POWER, state,
        [](PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID, PIO_STATUS_BLOCK iosb) {
            seenMinor = minor;
            seen = *iosb;
        },
        nullptr, nullptr);
    EXPECT_EQ(STATUS_PENDING, status);
    EXPECT_EQ(IRP_MN_SET_POWER, seenMinor);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, seen.Status);
    // The last request the PDO saw carries the device power type and the D3 state from the call.
    kmodel::PdoRequest request = pdo_->Requests().back();
    EXPECT_EQ(DevicePowerState, request.location.Parameters.Power.Type);
    EXPECT_EQ(PowerDeviceD3, request.location.Parameters.Power.State.DeviceState);

    // The armed failure is returned directly, with no IRP and no callback.
    kmodel::FailNextPowerRequest(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              PoRequestPowerIrp(pdo_->device(), IRP_MN_SET_POWER, state, nullptr, nullptr,
                                nullptr));
}

TEST_F(StandInTest, WaitsBlockUntilAnotherThreadSetsTheEvent)
{
    KEVENT event;
    // A synchronization event, set by another thread, must wake the waiter and reset itself.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    // The setter sleeps 30 ms; the 25 ms bound leaves a margin for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_EQ(0, KeReadStateEvent(&event)) << "a synchronization event resets on wake";
    setter.join();
}

TEST_F(ModelTest, EndOfTestReportsWhatWasLeft)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(STATUS_SUCCESS, kmodel::LoadDriver(StandInEntry, u"\\REGISTRY\\S", &driver));
    PDEVICE_OBJECT device;
    ASSERT_EQ(STATUS_SUCCESS,
              IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
    // A device, a work item, a pool block and a device reference are left behind on purpose.
    IoAllocateWorkItem(device);
    ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554);  // "Test"
    IoGetAttachedDeviceReference(device);

    // The capture is made before CheckClean, so the leaks are collected instead of aborting.
    kmodel::ViolationCapture capture;
    kmodel::CheckClean();
    for (const char* rule : {"DeviceObjectLeak", "WorkItemLeak", "PoolLeak", "ReferenceLeak"}) {
        EXPECT_TRUE(capture.Has(rule)) << rule << "\n" << capture.Describe();
    }
    // Resets the model, since nothing here frees what was leaked.
    kmodel::Reset();
}

}  // namespace
