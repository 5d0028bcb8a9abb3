// The I/O manager's request handling: IRP allocation, passing an IRP to a
// device (IofCallDriver), completion up the stack (IofCompleteRequest), and
// the rules around them.
//
// Ownership: an IRP is held by exactly one party at a time: the test (as the
// I/O manager), the driver of one device object, or nobody while completion
// runs. Passing an IRP down hands it to the lower device; a completion
// routine holds it while it runs and keeps it if it returns
// STATUS_MORE_PROCESSING_REQUIRED. Driver code may pass down, complete or
// mark pending only an IRP that its device holds.
//
// Pending: for every stack location the model notes what each dispatch
// routine called at that location returned, and whether SL_PENDING_RETURNED
// was set when completion passed the location. STATUS_PENDING must go with
// the mark, any other status with a completion that has already passed the
// location without the mark.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kmodel {
namespace internal {
namespace {

struct Problem {
    const char* rule = nullptr;
    std::string message;
    explicit operator bool() const { return rule != nullptr; }
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

void Report(const Problem& p)
{
    if (p) ReportViolation(p.rule, "%s", p.message.c_str());
}

// Problem when code running for `caller` may not act on the IRP.
// Caller holds the model mutex.
Problem CheckHolder(const IrpState& st, PDEVICE_OBJECT caller, const char* operation)
{
    if (st.completed) {
        return {"IrpUsedAfterCompletion",
                Format("%s on IRP %p after its completion finished", operation,
                       static_cast<void*>(st.irp))};
    }
    if (caller != nullptr && !(st.holder == Holder::kDevice && st.holderDevice == caller)) {
        return {"IrpNotHeld",
                Format("%s on IRP %p by the driver of device %p, which does not hold it "
                       "(it was passed down, completed or never received)",
                       operation, static_cast<void*>(st.irp), static_cast<void*>(caller))};
    }
    return {};
}

std::shared_ptr<IrpState> Register(PIRP irp, UCHAR major, bool modelBuilt)
{
    auto st = std::make_shared<IrpState>();
    st->irp = irp;
    st->major = major;
    st->modelBuilt = modelBuilt;
    PDEVICE_OBJECT caller = CurrentDevice();
    st->holder = caller ? Holder::kDevice : Holder::kTest;
    st->holderDevice = caller;
    std::lock_guard<std::mutex> lock(M().mutex);
    M().irps[irp] = st;
    if (!modelBuilt) M().testIrps.push_back(irp);
    return st;
}

// `inheritedMark`: the location already carried SL_PENDING_RETURNED when the
// device received it, set by a driver above that marked the IRP pending and
// then skipped its own location; that mark is the upper driver's to answer
// for, not this dispatch routine's.
void CheckDispatchReturn(IrpState& st, int location, NTSTATUS status, PDEVICE_OBJECT device,
                         bool inheritedMark)
{
    Problem problem;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        LocationRecord& r = st.locations[location];
        if (status == STATUS_PENDING) {
            if (!r.processed) {
                r.pendingReturns++;
            } else if (!r.pendingBit) {
                problem = {"MarkIrpPending",
                           Format("dispatch routine of device %p returned STATUS_PENDING for IRP "
                                  "%p without marking it pending (IoMarkIrpPending)",
                                  static_cast<void*>(device), static_cast<void*>(st.irp))};
            }
        } else if (!r.processed) {
            problem = {"ReturnedWhileHeld",
                       Format("dispatch routine of device %p returned 0x%08x for IRP %p, which "
                              "has been neither completed nor returned STATUS_PENDING for: the "
                              "IRP is still held by a driver",
                              static_cast<void*>(device), static_cast<unsigned>(status),
                              static_cast<void*>(st.irp))};
        } else if (r.pendingBit && !inheritedMark) {
            problem = {"MarkIrpPending",
                       Format("dispatch routine of device %p marked IRP %p pending but returned "
                              "0x%08x instead of STATUS_PENDING",
                              static_cast<void*>(device), static_cast<void*>(st.irp),
                              static_cast<unsigned>(status))};
        }
    }
    Report(problem);
}

// Completion passes stack location `location` with the given pending mark.
void NoteProcessed(IrpState& st, int location, bool pendingBit)
{
    Problem problem;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        LocationRecord& r = st.locations[location];
        r.processed = true;
        r.pendingBit = pendingBit;
        if (r.pendingReturns > 0 && !pendingBit) {
            problem = {"MarkIrpPending",
                       Format("a dispatch routine returned STATUS_PENDING for IRP %p at stack "
                              "location %d, but the location was not marked pending when the "
                              "IRP completed",
                              static_cast<void*>(st.irp), location)};
        }
        r.pendingReturns = 0;
    }
    Report(problem);
}

void FinishCompletion(PIRP irp, const std::shared_ptr<IrpState>& st)
{
    Problem problem;
    bool modelBuilt;
    PREQUEST_POWER_COMPLETE callback;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        st->completed = true;
        st->holder = Holder::kNobody;
        st->holderDevice = nullptr;
        st->finalStatus = irp->IoStatus.Status;
        st->finalInformation = irp->IoStatus.Information;
        st->finalPendingReturned = irp->PendingReturned;
        if (st->major == IRP_MJ_POWER && st->sawDriverUnderTest && st->startNextCalls == 0) {
            problem = {"PoStartNextPowerIrp",
                       Format("power IRP %p completed without a PoStartNextPowerIrp call",
                              static_cast<void*>(irp))};
        }
        modelBuilt = st->modelBuilt;
        callback = st->powerCallback;
    }
    Report(problem);

    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent != nullptr) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
    if (callback != nullptr) {
        CallDriverCode(st->powerRequester, "power request callback", [&] {
            callback(st->powerTarget, st->powerMinor, st->powerState, st->powerContext,
                     &irp->IoStatus);
        });
    }
    if (modelBuilt) FreeIrpMemory(irp);
}

}  // namespace

std::shared_ptr<IrpState> FindIrp(PIRP irp)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    auto it = M().irps.find(irp);
    return it == M().irps.end() ? nullptr : it->second;
}

PIRP AllocateIrpMemory(CCHAR stackSize)
{
    size_t size = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(std::calloc(1, size));
    irp->Type = 6;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return irp;
}

void FreeIrpMemory(PIRP irp)
{
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        M().irps.erase(irp);
    }
    std::free(irp);
}

// Builds a device power request for PoRequestPowerIrp (power.cpp).
PIRP BuildPowerIrp(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE state,
                   PREQUEST_POWER_COMPLETE callback, PVOID context, PDEVICE_OBJECT target)
{
    PIRP irp = AllocateIrpMemory(top->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = state;
    }
    auto st = std::make_shared<IrpState>();
    st->irp = irp;
    st->major = IRP_MJ_POWER;
    st->modelBuilt = true;
    st->holder = Holder::kTest;  // the power manager sends it
    st->powerCallback = callback;
    st->powerContext = context;
    st->powerTarget = target;
    st->powerRequester = CurrentDevice();
    st->powerMinor = minor;
    st->powerState = state;
    std::lock_guard<std::mutex> lock(M().mutex);
    M().irps[irp] = st;
    return irp;
}

void FreeTestIrps()
{
    Model& m = M();
    for (PIRP irp : m.testIrps) std::free(irp);
    m.testIrps.clear();
    // Model-built IRPs that never completed.
    for (auto& [irp, st] : m.irps) {
        if (st->modelBuilt) std::free(irp);
    }
    m.irps.clear();
}

std::vector<std::string> UnfinishedModelIrps()
{
    std::vector<std::string> list;
    std::lock_guard<std::mutex> lock(M().mutex);
    for (auto& [irp, st] : M().irps) {
        if (st->modelBuilt && !st->completed) {
            list.push_back(Format("IRP %p (major 0x%x) built by the model never completed",
                                  static_cast<void*>(irp), st->major));
        }
    }
    return list;
}

}  // namespace internal

using namespace internal;

PIRP NewIrp(CCHAR stackSize, UCHAR major, UCHAR minor)
{
    PIRP irp = AllocateIrpMemory(stackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
    first->MajorFunction = major;
    first->MinorFunction = minor;
    PushFrame(nullptr);  // the test acts as the I/O manager
    Register(irp, major, false);
    PopFrame();
    return irp;
}

PIO_STACK_LOCATION FirstLocation(PIRP irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + irp->StackCount - 1;
}

NTSTATUS SendIrp(PDEVICE_OBJECT device, PIRP irp)
{
    PushFrame(nullptr);
    NTSTATUS status = IofCallDriver(device, irp);
    PopFrame();
    return status;
}

void HandIrpTo(PDEVICE_OBJECT device, PIRP irp)
{
    auto st = FindIrp(irp);
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    std::lock_guard<std::mutex> lock(M().mutex);
    st->holder = Holder::kDevice;
    st->holderDevice = device;
    st->locations[irp->CurrentLocation] = LocationRecord{};
}

void RunAsDevice(PDEVICE_OBJECT device, const std::function<void()>& body)
{
    CallDriverCode(device, "driver routine", body);
}

IrpOutcome OutcomeOf(PIRP irp)
{
    auto st = FindIrp(irp);
    IrpOutcome outcome;
    if (!st) return outcome;
    std::lock_guard<std::mutex> lock(M().mutex);
    outcome.completed = st->completed;
    outcome.status = st->finalStatus;
    outcome.information = st->finalInformation;
    outcome.pendingReturned = st->finalPendingReturned;
    outcome.completions = st->completions;
    return outcome;
}

int StartNextPowerCalls(PIRP irp)
{
    auto st = FindIrp(irp);
    if (!st) return 0;
    std::lock_guard<std::mutex> lock(M().mutex);
    return st->startNextCalls;
}

}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    PIRP irp = AllocateIrpMemory(StackSize);
    Register(irp, 0, false);
    return irp;
}

extern "C" VOID IoFreeIrp(PIRP Irp)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    auto& list = M().testIrps;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == Irp) {
            list.erase(it);
            M().irps.erase(Irp);
            std::free(Irp);
            return;
        }
    }
}

extern "C" VOID KmNoteIrpMarkedPending(PIRP Irp)
{
    auto st = FindIrp(Irp);
    if (!st) return;
    Problem problem;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        problem = CheckHolder(*st, CurrentDevice(), "IoMarkIrpPending");
    }
    Report(problem);
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CheckNoSpinLockHeld("IofCallDriver");
    CheckIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
    auto st = FindIrp(Irp);
    if (!st) {
        ReportViolation("UnknownIrp", "IofCallDriver with %p, which is not an IRP",
                        static_cast<void*>(Irp));
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckDeviceUsable(DeviceObject, "IofCallDriver")) return STATUS_NO_SUCH_DEVICE;

    Problem problem;
    bool underTest;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        problem = CheckHolder(*st, CurrentDevice(), "IofCallDriver");
        underTest = IsDriverUnderTest(DeviceObject->DriverObject);
    }
    if (problem) {
        Report(problem);
        return STATUS_UNSUCCESSFUL;
    }
    if (Irp->CurrentLocation <= 1) {
        ReportViolation("NoMoreStackLocations",
                        "IRP %p passed to device %p with no stack location left",
                        static_cast<void*>(Irp), static_cast<void*>(DeviceObject));
        return STATUS_INVALID_PARAMETER;
    }

    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    int location = Irp->CurrentLocation;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    bool inheritedMark = (stack->Control & SL_PENDING_RETURNED) != 0;
    if (stack->MajorFunction != st->major) {
        ReportViolation("StackLocationNotSetUp",
                        "device %p received IRP %p with major function 0x%x in its stack "
                        "location, but the IRP is of major function 0x%x: the caller neither "
                        "skipped nor copied its own stack location",
                        static_cast<void*>(DeviceObject), static_cast<void*>(Irp),
                        stack->MajorFunction, st->major);
    }
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        st->holder = Holder::kDevice;
        st->holderDevice = DeviceObject;
        st->generation++;
        st->sawDriverUnderTest = st->sawDriverUnderTest || underTest;
        st->locations[location] = LocationRecord{};
    }

    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status =
        CallDriverCode(DeviceObject, "dispatch routine", [&] { return dispatch(DeviceObject, Irp); });
    CheckDispatchReturn(*st, location, status, DeviceObject, inheritedMark);
    return status;
}

extern "C" VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    CheckNoSpinLockHeld("IofCompleteRequest");
    CheckIrqlAtMost(DISPATCH_LEVEL, "IofCompleteRequest");
    auto st = FindIrp(Irp);
    if (!st) {
        ReportViolation("UnknownIrp", "IofCompleteRequest with %p, which is not an IRP",
                        static_cast<void*>(Irp));
        return;
    }
    Problem problem;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        if (st->completed) {
            problem = {"DoubleCompletion",
                       Format("IRP %p completed again after its completion finished",
                              static_cast<void*>(Irp))};
        } else {
            problem = CheckHolder(*st, CurrentDevice(), "IofCompleteRequest");
            if (problem) problem.rule = "DoubleCompletion";
        }
    }
    if (problem) {
        Report(problem);
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        ReportViolation("CompletedWithPending", "IRP %p completed with STATUS_PENDING",
                        static_cast<void*>(Irp));
    }
    if (Irp->CancelRoutine != nullptr) {
        ReportViolation("CompletedWithCancelRoutine",
                        "IRP %p completed while its cancel routine is still set",
                        static_cast<void*>(Irp));
    }
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        st->holder = Holder::kNobody;
        st->holderDevice = nullptr;
        st->generation++;
        st->completions++;
    }

    while (Irp->CurrentLocation <= Irp->StackCount) {
        int location = Irp->CurrentLocation;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        bool pending = (stack->Control & SL_PENDING_RETURNED) != 0;
        Irp->PendingReturned = pending;
        NoteProcessed(*st, location, pending);

        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;

        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            unsigned long long generation;
            {
                std::lock_guard<std::mutex> lock(M().mutex);
                st->holder = device ? Holder::kDevice : Holder::kTest;
                st->holderDevice = device;
                generation = ++st->generation;
            }
            NTSTATUS result = CallDriverCode(device, "completion routine",
                                             [&] { return routine(device, Irp, context); });
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
            bool reused;
            {
                std::lock_guard<std::mutex> lock(M().mutex);
                reused = st->generation != generation;
                st->holder = Holder::kNobody;
                st->holderDevice = nullptr;
            }
            if (reused) {
                ReportViolation("CompletionRoutineReusedIrp",
                                "completion routine of device %p passed down or completed IRP %p "
                                "again but returned 0x%08x instead of "
                                "STATUS_MORE_PROCESSING_REQUIRED",
                                static_cast<void*>(device), static_cast<void*>(Irp),
                                static_cast<unsigned>(result));
                return;
            }
        } else if (pending && Irp->CurrentLocation <= Irp->StackCount) {
            IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
        }
    }
    FinishCompletion(Irp, st);
}

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                             PVOID Buffer, ULONG Length,
                                             PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    if (!CheckDeviceUsable(DeviceObject, "IoBuildSynchronousFsdRequest")) return nullptr;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        if (M().failPoolAllocations > 0) {
            M().failPoolAllocations--;
            return nullptr;
        }
    }
    PIRP irp = AllocateIrpMemory(DeviceObject->StackSize);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->UserBuffer = Buffer;
    Register(irp, static_cast<UCHAR>(MajorFunction), true);
    return irp;
}
