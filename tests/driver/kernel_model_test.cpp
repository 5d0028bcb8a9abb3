// The kernel model itself: it behaves as the kernel does where the driver
// relies on it, and it catches the faults a driver can make. Each faulty
// behaviour is a small dispatch routine of a stand-in driver.
#include "driver_fixture.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> g_dispatch;
KSPIN_LOCK g_leftLock;

NTSTATUS StandInDispatch(PDEVICE_OBJECT device, PIRP irp) { return g_dispatch(device, irp); }

NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& slot : driver->MajorFunction) slot = StandInDispatch;
    return STATUS_SUCCESS;
}

// A stand-in function driver attached above a bus PDO.
class StandInTest : public ModelTest {
protected:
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
        pdo_->WaitForLaterCompletions();
        if (!kmodel::IsDeleted(fdo_)) {
            IoDetachDevice(lower_);
            IoDeleteDevice(fdo_);
        }
        g_dispatch = nullptr;
        ModelTest::TearDown();
    }

    NTSTATUS Send(UCHAR major, UCHAR minor = 0)
    {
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
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CompleteAgainAndContinue(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

struct FaultCase {
    const char* name;
    const char* rule;
    UCHAR major;
    std::function<NTSTATUS(PDEVICE_OBJECT lower, PDEVICE_OBJECT self, PIRP irp)> dispatch;
    kmodel::PdoAnswer answer;
};

TEST_F(StandInTest, CatchesDriverFaults)
{
    const FaultCase cases[] = {
        {"complete twice", "DoubleCompletion", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             return Complete(irp, STATUS_SUCCESS);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"pass down and complete", "DoubleCompletion", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PassDown(lower, irp);
             return Complete(irp, STATUS_SUCCESS);
         },
         kmodel::PdoAnswer::Hold()},
        {"pass down twice", "IrpUsedAfterCompletion", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PassDown(lower, irp);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"pending without mark", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoCallDriver(lower, irp);
             return STATUS_PENDING;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"mark but return success", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             Complete(irp, STATUS_SUCCESS);
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"lower pends, copy without propagating", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoSetCompletionRoutine(
                 irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_SUCCESS; },
                 nullptr, TRUE, TRUE, TRUE);
             return IoCallDriver(lower, irp);
         },
         kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS)},
        {"mark, skip and return the lower status", "MarkIrpPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"return success while the lower driver holds it", "ReturnedWhileHeld",
         IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PassDown(lower, irp);
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Hold()},
        {"return without completing", "ReturnedWhileHeld", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"complete with pending", "CompletedWithPending", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT, PDEVICE_OBJECT, PIRP irp) {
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
             IoSetCompletionRoutine(irp, CompleteAgainAndContinue, nullptr, TRUE, TRUE, TRUE);
             IoCallDriver(lower, irp);
             return STATUS_SUCCESS;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"call down holding a spin lock", "SpinLockHeldAcrossCall", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             KSPIN_LOCK lock = 0;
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
             KIRQL old = kmodel::SetIrql(DISPATCH_LEVEL);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
             kmodel::SetIrql(old);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"IRQL left raised", "IrqlNotRestored", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             NTSTATUS status = PassDown(lower, irp);
             kmodel::SetIrql(DISPATCH_LEVEL);
             return status;
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"power IRP without PoStartNextPowerIrp", "PoStartNextPowerIrp", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) { return PassDown(lower, irp); },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"PoStartNextPowerIrp twice", "PoStartNextPowerIrp", IRP_MJ_POWER,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT, PIRP irp) {
             PoStartNextPowerIrp(irp);
             PoStartNextPowerIrp(irp);
             return PassDown(lower, irp);
         },
         kmodel::PdoAnswer::Complete(STATUS_SUCCESS)},
        {"call a deleted device", "DeviceUsedAfterDelete", IRP_MJ_SYSTEM_CONTROL,
         [](PDEVICE_OBJECT lower, PDEVICE_OBJECT self, PIRP irp) {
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
        pdo_->SetAnswer(c.major, c.answer);
        PDEVICE_OBJECT lower = lower_;
        g_dispatch = [&c, lower](PDEVICE_OBJECT self, PIRP irp) {
            return c.dispatch(lower, self, irp);
        };
        {
            kmodel::ViolationCapture capture;
            Send(c.major);
            pdo_->WaitForLaterCompletions();
            while (pdo_->HeldCount() > 0) pdo_->CompleteHeld(STATUS_SUCCESS);
            if (kmodel::HeldSpinLocks() > 0) {
                kmodel::SetIrql(DISPATCH_LEVEL);
                KeReleaseSpinLock(&g_leftLock, PASSIVE_LEVEL);
            }
            EXPECT_TRUE(capture.Has(c.rule)) << "caught instead:\n" << capture.Describe();
            kmodel::SetIrql(PASSIVE_LEVEL);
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
    g_dispatch = [this, &event](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT device, PIRP irp, PVOID context) -> NTSTATUS {
                EXPECT_NE(nullptr, device);
                if (irp->PendingReturned) {
                    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                }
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
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(IRP_MJ_PNP));
    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp_);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, outcome.status);
    EXPECT_FALSE(outcome.pendingReturned);
    EXPECT_EQ(2, outcome.completions);
}

TEST_F(StandInTest, PendingPropagatesThroughSkippedLocations)
{
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return PassDown(lower_, irp); };
    pdo_->SetAnswer(IRP_MJ_SYSTEM_CONTROL, kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS));
    EXPECT_EQ(STATUS_PENDING, Send(IRP_MJ_SYSTEM_CONTROL));
    pdo_->WaitForLaterCompletions();
    EXPECT_TRUE(kmodel::OutcomeOf(irp_).pendingReturned);
}

TEST_F(StandInTest, MarkBeforeSkipBindsOnlyTheMarkingDriver)
{
    // The lower driver finds the shared location marked by the driver above
    // and completes at once; only the driver above has to return
    // STATUS_PENDING.
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        EXPECT_EQ(STATUS_SUCCESS, PassDown(lower_, irp));
        return STATUS_PENDING;
    };
    EXPECT_EQ(STATUS_PENDING, Send(IRP_MJ_SYSTEM_CONTROL));
    EXPECT_TRUE(kmodel::OutcomeOf(irp_).pendingReturned);
}

TEST_F(StandInTest, SynchronousRequestsSignalTheirEvent)
{
    // A request built by the driver and sent to the top of its own stack.
    g_dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return PassDown(lower_, irp); };
    pdo_->SetAnswer(IRP_MJ_PNP, kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS));
    kmodel::RunAsDevice(fdo_, [this] {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fdo_);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
        ASSERT_NE(nullptr, irp);
        IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        NTSTATUS status = IoCallDriver(top, irp);
        EXPECT_EQ(STATUS_PENDING, status);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
        ObDereferenceObject(top);
    });
}

TEST_F(StandInTest, WorkItemsRunLaterAtPassiveLevelAndHoldTheDevice)
{
    static KIRQL ranAt;
    static PDEVICE_OBJECT ranFor;
    PIO_WORKITEM item = IoAllocateWorkItem(fdo_);
    {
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
        IoFreeWorkItem(item);
        EXPECT_TRUE(capture.Has("FreeQueuedWorkItem"));
    }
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
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower_, irp);
    };
    pdo_->SetAnswer(IRP_MJ_POWER, kmodel::PdoAnswer::Complete(STATUS_UNSUCCESSFUL));
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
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
    kmodel::PdoRequest request = pdo_->Requests().back();
    EXPECT_EQ(DevicePowerState, request.location.Parameters.Power.Type);
    EXPECT_EQ(PowerDeviceD3, request.location.Parameters.Power.State.DeviceState);

    kmodel::FailNextPowerRequest(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              PoRequestPowerIrp(pdo_->device(), IRP_MN_SET_POWER, state, nullptr, nullptr,
                                nullptr));
}

TEST_F(StandInTest, WaitsBlockUntilAnotherThreadSetsTheEvent)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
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
    IoAllocateWorkItem(device);
    ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554);  // "Test"
    IoGetAttachedDeviceReference(device);

    kmodel::ViolationCapture capture;
    kmodel::CheckClean();
    for (const char* rule : {"DeviceObjectLeak", "WorkItemLeak", "PoolLeak", "ReferenceLeak"}) {
        EXPECT_TRUE(capture.Has(rule)) << rule << "\n" << capture.Describe();
    }
    kmodel::Reset();
}

}  // namespace
