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
//
// Each location also records the device that received it, whether that
// device passed the IRP on, its PoStartNextPowerIrp calls and the status the
// IRP left it with, so that the Plug and Play and power rules of a function
// driver are checked as completion leaves the driver's location. Every IRP
// keeps the way it took, for the report of an IRP that is lost at the end.
//
// A completed IRP is poisoned: the locations below the completing one are
// cleared as completion passes them, and an IRP the test sent is filled and
// (under AddressSanitizer) made unreadable once its completion has finished,
// so a driver that touches it afterwards is stopped where it does.
#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define KMODEL_IRP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KMODEL_IRP_ASAN 1
#endif
#endif
#ifdef KMODEL_IRP_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    st->holderLocation = irp->StackCount + 1;
    st->driverBuilt = caller != nullptr;
    st->path.push_back(PathStep{PathStep::kBuilt, caller});
    std::lock_guard<std::mutex> lock(M().mutex);
    M().irps[irp] = st;
    if (!modelBuilt) M().testIrps.push_back(irp);
    return st;
}

void CheckDispatchReturn(IrpState& st, int location, NTSTATUS status, PDEVICE_OBJECT device)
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
        } else if (r.pendingBit) {
            problem = {"MarkIrpPending",
                       Format("dispatch routine of device %p marked IRP %p pending but returned "
                              "0x%08x instead of STATUS_PENDING",
                              static_cast<void*>(device), static_cast<void*>(st.irp),
                              static_cast<unsigned>(status))};
        }
    }
    Report(problem);
}

// Statuses with which a driver may fail any request of a device that is
// being removed (the remove lock's answer), whatever the request.
bool DeviceGoneStatus(NTSTATUS status)
{
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING;
}

// Plug and Play and power requests that a function or filter driver must
// pass on to the drivers below: the PnP manager's state changes, which the
// bus driver must see, and every query it succeeds ("if the driver succeeds
// the IRP it sets the status and passes the IRP down"); of power requests
// every set-power and a succeeded query-power.
bool MustPassDown(UCHAR major, UCHAR minor, NTSTATUS status)
{
    if (major == IRP_MJ_PNP) {
        switch (minor) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            return true;
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_DEVICE_RELATIONS:
        case 0x08:  // IRP_MN_QUERY_INTERFACE
        case IRP_MN_QUERY_CAPABILITIES:
        case 0x0a:  // IRP_MN_QUERY_RESOURCES
        case 0x0b:  // IRP_MN_QUERY_RESOURCE_REQUIREMENTS
        case 0x0c:  // IRP_MN_QUERY_DEVICE_TEXT
        case 0x13:  // IRP_MN_QUERY_ID
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
        case 0x15:  // IRP_MN_QUERY_BUS_INFORMATION
            return NT_SUCCESS(status);
        }
        return false;
    }
    if (major == IRP_MJ_POWER) {
        return minor == IRP_MN_SET_POWER || (minor == IRP_MN_QUERY_POWER && NT_SUCCESS(status));
    }
    return false;
}

// Requests a function driver must not fail on its own account while its
// device is there: the cancels (the PnP manager cannot take a cancel back),
// surprise removal (the device is gone already), and a system set-power
// request (the system enters the state whatever a driver answers).
bool MustNotFail(UCHAR major, UCHAR minor, const IO_STACK_LOCATION& stack)
{
    if (major == IRP_MJ_PNP) {
        return minor == IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
               minor == IRP_MN_SURPRISE_REMOVAL;
    }
    return major == IRP_MJ_POWER && minor == IRP_MN_SET_POWER &&
           stack.Parameters.Power.Type == SystemPowerState;
}

// Completion leaves stack location `location` (`stack`) with the given
// pending mark and status: the pending rule for the location, then the rules
// of a function driver for the device of a driver under test that received
// the location. Caller holds the model mutex.
void CheckLeaving(IrpState& st, int location, const IO_STACK_LOCATION& stack, bool pendingBit,
                  NTSTATUS status, std::vector<Problem>& problems)
{
    LocationRecord& r = st.locations[location];
    r.processed = true;
    r.pendingBit = pendingBit;
    r.leftWith = status;
    if (r.pendingReturns > 0 && !pendingBit) {
        problems.push_back(
            {"MarkIrpPending",
             Format("a dispatch routine returned STATUS_PENDING for IRP %p at stack location %d, "
                    "but the location was not marked pending when the IRP completed",
                    static_cast<void*>(st.irp), location)});
    }
    r.pendingReturns = 0;
    if (!r.underTest) return;

    const UCHAR major = stack.MajorFunction, minor = stack.MinorFunction;
    const LocationRecord* below = st.locations.Find(location - 1);
    const bool failedBelow = r.passedDown && below != nullptr && below->processed &&
                             !NT_SUCCESS(below->leftWith);
    const bool hasLower = M().devices.at(r.device).attachedTo != nullptr;
    if (hasLower && !r.passedDown && !DeviceGoneStatus(status) &&
        MustPassDown(major, minor, status)) {
        problems.push_back(
            {"MustPassDown",
             Format("device %p completed IRP %p (major 0x%x, minor 0x%x) with 0x%08x without "
                    "passing it to the drivers below, which must see it",
                    static_cast<void*>(r.device), static_cast<void*>(st.irp), major, minor,
                    static_cast<unsigned>(status))});
    }
    if (hasLower && !NT_SUCCESS(status) && !failedBelow && !DeviceGoneStatus(status) &&
        MustNotFail(major, minor, stack)) {
        problems.push_back(
            {"MustNotFail",
             Format("device %p failed IRP %p (major 0x%x, minor 0x%x) with 0x%08x on its own "
                    "account; this request may not be failed",
                    static_cast<void*>(r.device), static_cast<void*>(st.irp), major, minor,
                    static_cast<unsigned>(status))});
    }
    // "PoStartNextPowerIrp ... must be called once by each driver for every
    // IRP_MN_QUERY_POWER or IRP_MN_SET_POWER request"; not for wait-wake or
    // power sequence requests.
    if (major == IRP_MJ_POWER && (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) &&
        r.startNextCalls == 0) {
        problems.push_back(
            {"PoStartNextPowerIrp",
             Format("power IRP %p (minor 0x%x) left device %p without a PoStartNextPowerIrp call "
                    "of its driver",
                    static_cast<void*>(st.irp), minor, static_cast<void*>(r.device))});
    }
}

const char* StepName(PathStep::Kind kind)
{
    switch (kind) {
    case PathStep::kBuilt: return "built by";
    case PathStep::kSent: return "sent to";
    case PathStep::kCompletionRoutine: return "completion routine of";
    case PathStep::kKept: return "kept by";
    case PathStep::kCompleted: return "completed by";
    }
    return "?";
}

// Fills a test's IRP whose completion has finished and makes it unreadable,
// as the I/O manager frees it.
void PoisonCompletedIrp(PIRP irp, IrpState& st)
{
    const size_t size = irp->Size;
    bool fillOnly;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        st.poisonedBytes = size;
        fillOnly = M().fillCompletedIrpsOnly;
    }
    std::memset(static_cast<void*>(irp), 0xDD, size);
#ifdef KMODEL_IRP_ASAN
    if (!fillOnly) ASAN_POISON_MEMORY_REGION(irp, size);
#else
    (void)fillOnly;
#endif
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
        // An IRP from IoAllocateIrp has no thread to go back to: its
        // allocator's completion routine must stop completion with
        // STATUS_MORE_PROCESSING_REQUIRED and free it with IoFreeIrp.
        if (st->driverAllocated) {
            problem = {"AllocatedIrpNotStopped",
                       Format("IRP %p from IoAllocateIrp completed past its top location: no "
                              "completion routine kept it with STATUS_MORE_PROCESSING_REQUIRED",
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
    if (modelBuilt) {
        FreeIrpMemory(irp);
    } else if (!st->driverAllocated) {
        PoisonCompletedIrp(irp, *st);
    }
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
    st->holderLocation = irp->StackCount + 1;
    st->path.push_back(PathStep{PathStep::kBuilt, st->powerRequester});
    st->powerMinor = minor;
    st->powerState = state;
    std::lock_guard<std::mutex> lock(M().mutex);
    M().irps[irp] = st;
    return irp;
}

void FreeTestIrps()
{
    Model& m = M();
    for (PIRP irp : m.testIrps) {
        auto it = m.irps.find(irp);
        if (it != m.irps.end() && it->second->poisonedBytes != 0) {
#ifdef KMODEL_IRP_ASAN
            ASAN_UNPOISON_MEMORY_REGION(irp, it->second->poisonedBytes);
#endif
        }
        std::free(irp);
    }
    m.testIrps.clear();
    // Model-built IRPs that never completed.
    for (auto& [irp, st] : m.irps) {
        if (st->modelBuilt) std::free(irp);
    }
    m.irps.clear();
}

std::vector<std::string> LostIrps()
{
    std::vector<std::string> list;
    std::lock_guard<std::mutex> lock(M().mutex);
    for (auto& [irp, st] : M().irps) {
        if (st->completed) continue;
        if (st->holder == Holder::kDevice && IsModelDevice(st->holderDevice)) continue;
        if (st->holder == Holder::kTest && !st->driverBuilt && !st->modelBuilt) continue;
        std::string way;
        st->path.ForEach([&](const PathStep& step, bool gap) {
            way += Format("%s%s%s %p", way.empty() ? "" : ", ", gap ? "..., " : "",
                          StepName(step.kind), static_cast<void*>(step.device));
        });
        list.push_back(Format("IRP %p (major 0x%x) was neither completed nor held by the bus "
                              "driver or a lower filter at the end; its way: %s",
                              static_cast<void*>(irp), st->major, way.c_str()));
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
    st->holderLocation = irp->CurrentLocation;
    st->sent = true;
    st->path.push_back(PathStep{PathStep::kSent, device});
    LocationRecord record;
    record.device = device;
    st->locations[irp->CurrentLocation] = record;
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

void FillCompletedIrpsOnly()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    M().fillCompletedIrpsOnly = true;
}

bool IsPoisoned(PIRP irp)
{
    auto st = FindIrp(irp);
    std::lock_guard<std::mutex> lock(M().mutex);
    return st && st->poisonedBytes != 0;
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
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");  // documented: <= DISPATCH_LEVEL
    PIRP irp = AllocateIrpMemory(StackSize);
    auto st = Register(irp, 0, false);
    std::lock_guard<std::mutex> lock(M().mutex);
    st->driverAllocated = true;
    return irp;
}

extern "C" VOID IoFreeIrp(PIRP Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");  // documented: <= DISPATCH_LEVEL
    auto st = FindIrp(Irp);
    Problem problem;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        PDEVICE_OBJECT caller = CurrentDevice();
        if (!st || !st->driverAllocated) {
            // Only IRPs from IoAllocateIrp are freed by IoFreeIrp; the I/O
            // manager frees what it built (IoBuildSynchronousFsdRequest).
            problem = {"BadIrpFree", Format("IoFreeIrp of %p, which is not an IRP from "
                                            "IoAllocateIrp",
                                            static_cast<void*>(Irp))};
        } else if (!st->completed && st->holder == Holder::kDevice &&
                   st->holderDevice != caller) {
            problem = {"FreeIrpInUse",
                       Format("IoFreeIrp of IRP %p while device %p still holds it",
                              static_cast<void*>(Irp), static_cast<void*>(st->holderDevice))};
        } else {
            auto& list = M().testIrps;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (*it == Irp) {
                    list.erase(it);
                    break;
                }
            }
            M().irps.erase(Irp);
        }
    }
    if (problem) {
        Report(problem);
        return;
    }
    std::free(Irp);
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

    // What the sender did with its own location: skipped it (the next
    // driver gets it as it is) or set up the next one, with or without a
    // completion routine of its own.
    std::vector<Problem> problems;
    PDEVICE_OBJECT sender = CurrentDevice();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        const int own = st->holderLocation;
        const bool received = sender != nullptr && own <= Irp->StackCount;
        const bool ownRoutine = Irp->CurrentLocation == own && next->CompletionRoutine != nullptr &&
                                (next->Control & (SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR |
                                                  SL_INVOKE_ON_CANCEL)) != 0;
        if (received) {
            LocationRecord& r = st->locations[own];
            r.passedDown = true;
            // "PoStartNextPowerIrp must be called before IoCompleteRequest,
            // IoSkipCurrentIrpStackLocation, and PoCallDriver", or from the
            // driver's completion routine when it set one.
            if (r.underTest && st->major == IRP_MJ_POWER && r.startNextCalls == 0 &&
                !ownRoutine &&
                (next->MinorFunction == IRP_MN_SET_POWER ||
                 next->MinorFunction == IRP_MN_QUERY_POWER)) {
                problems.push_back(
                    {"PoStartNextPowerIrp",
                     Format("device %p passed power IRP %p (minor 0x%x) down without a "
                            "completion routine before calling PoStartNextPowerIrp",
                            static_cast<void*>(sender), static_cast<void*>(Irp),
                            next->MinorFunction)});
            }
        }
        if (!st->sent && st->driverBuilt) {
            // Requests a driver builds itself.
            if (st->driverAllocated) st->major = next->MajorFunction;
            // "A driver must not allocate its own power IRP" (PoRequestPowerIrp
            // builds them); a power sequence request is the one exception.
            if (st->driverAllocated && st->major == IRP_MJ_POWER &&
                next->MinorFunction != IRP_MN_POWER_SEQUENCE) {
                problems.push_back({"AllocatedPowerIrp",
                                    Format("power IRP %p (minor 0x%x) built with IoAllocateIrp "
                                           "instead of PoRequestPowerIrp",
                                           static_cast<void*>(Irp), next->MinorFunction)});
            }
            // A PnP request starts with IoStatus.Status STATUS_NOT_SUPPORTED,
            // so that a request no driver handles fails.
            if (st->major == IRP_MJ_PNP && Irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
                problems.push_back(
                    {"PnpIrpStatusNotInitialized",
                     Format("PnP IRP %p built by a driver sent with IoStatus.Status 0x%08x "
                            "instead of STATUS_NOT_SUPPORTED",
                            static_cast<void*>(Irp),
                            static_cast<unsigned>(Irp->IoStatus.Status))});
            }
        }
    }

    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    int location = Irp->CurrentLocation;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    // A location reaches its driver clean: SL_PENDING_RETURNED in it means
    // the driver above marked the IRP pending and then skipped its location
    // ("a driver that marks an IRP pending must not skip its location": the
    // next driver owns that location and may clear the flag).
    if ((stack->Control & SL_PENDING_RETURNED) != 0) {
        problems.push_back(
            {"PendingFlagPassedDown",
             Format("device %p received IRP %p in a location already marked pending: the driver "
                    "above marked it pending and skipped its own location instead of copying it",
                    static_cast<void*>(DeviceObject), static_cast<void*>(Irp))});
    }
    if (stack->MajorFunction != st->major) {
        problems.push_back(
            {"StackLocationNotSetUp",
             Format("device %p received IRP %p with major function 0x%x in its stack location, "
                    "but the IRP is of major function 0x%x: the caller neither skipped nor "
                    "copied its own stack location",
                    static_cast<void*>(DeviceObject), static_cast<void*>(Irp),
                    stack->MajorFunction, st->major)});
    }
    // A stack marked DO_POWER_PAGABLE gets its power requests at
    // PASSIVE_LEVEL only.
    if (st->major == IRP_MJ_POWER && (DeviceObject->Flags & DO_POWER_PAGABLE) != 0 &&
        KeGetCurrentIrql() != PASSIVE_LEVEL) {
        problems.push_back(
            {"PowerPageableIrql",
             Format("power IRP %p sent to device %p, which is DO_POWER_PAGABLE, at IRQL %d",
                    static_cast<void*>(Irp), static_cast<void*>(DeviceObject),
                    KeGetCurrentIrql())});
    }
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        st->holder = Holder::kDevice;
        st->holderDevice = DeviceObject;
        st->holderLocation = location;
        st->sent = true;
        st->generation++;
        st->sawDriverUnderTest = st->sawDriverUnderTest || underTest;
        st->path.push_back(PathStep{PathStep::kSent, DeviceObject});
        LocationRecord record;
        record.device = DeviceObject;
        record.underTest = underTest;
        st->locations[location] = record;
    }
    for (const Problem& p : problems) Report(p);

    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status =
        CallDriverCode(DeviceObject, "dispatch routine", [&] { return dispatch(DeviceObject, Irp); });
    CheckDispatchReturn(*st, location, status, DeviceObject);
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
        st->path.push_back(PathStep{PathStep::kCompleted, CurrentDevice()});
    }
    // The locations below the completing one belong to nobody any more.
    if (Irp->CurrentLocation > 1 && Irp->CurrentLocation <= Irp->StackCount + 1) {
        std::memset(static_cast<void*>(reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1)), 0,
                    static_cast<size_t>(Irp->CurrentLocation - 1) * sizeof(IO_STACK_LOCATION));
    }

    while (Irp->CurrentLocation <= Irp->StackCount) {
        int location = Irp->CurrentLocation;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        bool pending = (stack->Control & SL_PENDING_RETURNED) != 0;
        Irp->PendingReturned = pending;
        std::vector<Problem> problems;
        {
            std::lock_guard<std::mutex> lock(M().mutex);
            CheckLeaving(*st, location, *stack, pending, Irp->IoStatus.Status, problems);
        }
        for (const Problem& p : problems) Report(p);

        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        std::memset(static_cast<void*>(stack), 0, sizeof(*stack));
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
                st->holderLocation = Irp->CurrentLocation;
                generation = ++st->generation;
                st->path.push_back(PathStep{PathStep::kCompletionRoutine, device});
            }
            NTSTATUS result = CallDriverCode(device, "completion routine",
                                             [&] { return routine(device, Irp, context); });
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard<std::mutex> lock(M().mutex);
                if (st->generation == generation) {
                    st->path.push_back(PathStep{PathStep::kKept, device});
                }
                return;
            }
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
    // Documented major functions: read, write, flush, shutdown and PnP.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE &&
        MajorFunction != IRP_MJ_FLUSH_BUFFERS && MajorFunction != IRP_MJ_SHUTDOWN &&
        MajorFunction != IRP_MJ_PNP) {
        ReportViolation("BuiltIrpMajor",
                        "IoBuildSynchronousFsdRequest with major function 0x%x, which it does "
                        "not build",
                        static_cast<unsigned>(MajorFunction));
    }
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
