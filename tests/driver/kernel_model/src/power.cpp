// Power manager: power IRP bookkeeping, reported device states and device
// power requests.
#include "internal.h"

namespace kmodel {

std::vector<PowerStateReport> PowerStateReports()
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    return internal::M().powerReports;
}

// Scans every report and keeps the last device-power one for this device, so the latest
// PoSetPowerState call wins. A device that never reported gives PowerDeviceUnspecified. For
// example, reports of D0 and then D3 for the same device give D3.
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    for (const PowerStateReport& r : internal::M().powerReports) {
        if (r.device == device && r.type == DevicePowerState) state = r.state.DeviceState;
    }
    return state;
}

// Arms a one-shot failure. The next PoRequestPowerIrp with an accepted minor function returns
// `status` without building an IRP, and that call clears the flag.
void FailNextPowerRequest(NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    internal::M().failNextPowerRequest = true;
    internal::M().failNextPowerRequestStatus = status;
}

}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

// Counts every call on the IRP's record. It then checks, in order, that the IRP is a power IRP and
// that it is not completed. When the call comes from driver code, it also checks that the caller
// still holds the IRP at its own stack location and has not already called from there.
extern "C" VOID PoStartNextPowerIrp(PIRP Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    auto st = FindIrp(Irp);
    if (!st) {
        ReportViolation("UnknownIrp", "PoStartNextPowerIrp with %p, which is not an IRP",
                        static_cast<void*>(Irp));
        return;
    }
    // The rule is chosen under the model mutex and reported only after the lock is released, so
    // the violation handler runs without that mutex held.
    const char* rule = nullptr;
    const char* what = "";
    int calls = 0;
    // When CurrentDevice gives null, only the major-function and completion checks apply, and no
    // per-location counter is touched.
    PDEVICE_OBJECT caller = CurrentDevice();
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        st->startNextCalls++;
        if (st->major != IRP_MJ_POWER) {
            rule = "NotPowerIrp";
            what = "not a power IRP";
        } else if (st->completed) {
            rule = "IrpUsedAfterCompletion";
            what = "after its completion";
        } else if (caller != nullptr) {
            // "The driver must call PoStartNextPowerIrp while the current IRP
            // stack location points to the current driver", once per request.
            const int own = st->holderLocation;
            // The location counts as the driver's own only if a device holds the IRP, that device
            // is the caller, the recorded location lies within StackCount and CurrentLocation
            // still equals it. Skipping raises CurrentLocation by one, so it fails the last test.
            if (st->holder != Holder::kDevice || st->holderDevice != caller ||
                own > Irp->StackCount || Irp->CurrentLocation != own) {
                rule = "PoStartNextPowerIrp";
                what = "while the current stack location is not the driver's own (after "
                       "skipping, passing down or completing it)";
            } else {
                // This is a per-location counter. The first call from a location makes it 1 and
                // passes; a second call from the same location makes it 2 and is reported.
                calls = ++st->locations[own].startNextCalls;
                if (calls > 1) {
                    rule = "PoStartNextPowerIrp";
                    what = "more than once by the same driver";
                }
            }
        }
    }
    if (rule != nullptr) {
        ReportViolation(rule, "PoStartNextPowerIrp for IRP %p (major 0x%x) %s",
                        static_cast<void*>(Irp), st->major, what);
    }
}

// Checks only that an IRP the model knows is a power IRP. The IRP is forwarded through
// IofCallDriver whatever the check found. An IRP unknown to FindIrp is passed on without a report
// here.
extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "PoCallDriver");  // documented: <= DISPATCH_LEVEL
    auto st = FindIrp(Irp);
    if (st && st->major != IRP_MJ_POWER) {
        ReportViolation("NotPowerIrp", "PoCallDriver with IRP %p of major 0x%x",
                        static_cast<void*>(Irp), st->major);
    }
    return IofCallDriver(DeviceObject, Irp);
}

// Returns the last state of the same type this device reported, or a zero-initialized POWER_STATE
// if there is none. It then appends the new report. History is never overwritten, which is what
// ReportedDevicePowerState scans.
extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                       POWER_STATE State)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "PoSetPowerState");
    CheckDeviceUsable(DeviceObject, "PoSetPowerState");
    std::lock_guard<std::mutex> lock(M().mutex);
    POWER_STATE previous{};
    for (const PowerStateReport& r : M().powerReports) {
        if (r.device == DeviceObject && r.type == Type) previous = r.state;
    }
    M().powerReports.push_back(PowerStateReport{DeviceObject, Type, State});
    return previous;
}

extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                      POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                      PIRP* Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    // Only set, query and wait-wake requests are accepted. Any other minor function is reported
    // and returns STATUS_INVALID_PARAMETER before an armed failure is consumed.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        ReportViolation("BadPowerRequest", "PoRequestPowerIrp with minor function 0x%x",
                        MinorFunction);
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        // The armed failure is taken before the device check, so for that one call it is returned
        // even for an unusable device.
        if (M().failNextPowerRequest) {
            M().failNextPowerRequest = false;
            return M().failNextPowerRequestStatus;
        }
    }
    if (!CheckDeviceUsable(DeviceObject, "PoRequestPowerIrp")) return STATUS_NO_SUCH_DEVICE;

    // Follows AttachedDevice to the highest device attached over DeviceObject. The IRP is built
    // for that top device, with DeviceObject passed in as well.
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    PIRP irp = BuildPowerIrp(top, MinorFunction, PowerState, CompletionFunction, Context,
                             DeviceObject);
    // Irp is optional; the new IRP is stored only when the caller supplied a place for it.
    if (Irp != nullptr) *Irp = irp;
    // The power manager sends the request to the top of the stack at once.
    PushFrame(nullptr);
    // The dispatch runs inside a frame pushed with a null device, and the frame is popped once the
    // call returns.
    IofCallDriver(top, irp);
    PopFrame();
    // STATUS_PENDING is returned whatever the dispatch returned, even when the stack completed the
    // IRP before returning.
    return STATUS_PENDING;
}
