// Plug and Play dispatch of the Kelvo_x64 expander driver: the device's PnP
// state, the queue's stall, restart and abort points, and removal.
//
// The PnP manager sends one device one PnP request at a time, at
// PASSIVE_LEVEL, so PnpState, PreviousPnpState and DeviceCaps have a single
// writer. Power and system-control requests read PnpState concurrently
// without a lock; removal sets Removed before it gives up the counts and
// waits for every request inside the driver to leave, and only then passes
// the request down, detaches and deletes the device.
#include "Kelvo_x64.h"

// Status of a capabilities query whose record this driver cannot fill
// (not version 1, or smaller than the 64-byte record).
#define KELVO_BAD_CAPABILITIES_STATUS STATUS_UNSUCCESSFUL

// Kelvo_x64ForwardCompletionRoutine
//   Stops the completion of an IRP sent down by Kelvo_x64ForwardAndWait and
//   hands it back to the waiting dispatch routine. The event is set only when
//   the lower driver returned STATUS_PENDING; otherwise the waiter takes the
//   returned status without waiting.
//   DeviceObject: the FDO. Irp: the request. Context: the waiter's event.
//   Returns STATUS_MORE_PROCESSING_REQUIRED: the IRP stays with the waiter,
//   which completes it.
//   IRQL: <= DISPATCH_LEVEL.
extern "C" NTSTATUS Kelvo_x64ForwardCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                      PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    if (Irp->PendingReturned) {
        KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Kelvo_x64ForwardAndWait
//   Passes an IRP to the lower drivers with a copy of the own stack location
//   and waits until they have completed it.
//   TargetDevice: the device to call (LowerDeviceObject). Irp: the request,
//   held by the caller.
//   Returns the lower drivers' status. The IRP is back with the caller, at
//   the caller's own stack location, and must still be completed by it.
//   IRQL: PASSIVE_LEVEL (may wait).
extern "C" NTSTATUS Kelvo_x64ForwardAndWait(PDEVICE_OBJECT TargetDevice, PIRP Irp)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Kelvo_x64ForwardCompletionRoutine, &event, TRUE, TRUE, TRUE);

    status = IoCallDriver(TargetDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

// Completes a PnP request here with `Status` (IoStatus.Information is left as
// it is), counts it out and traces the exit line.
static NTSTATUS Kelvo_x64CompletePnp(PDEVICE_EXTENSION DeviceExtension, PIRP Irp,
                                     NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    Kelvo_x64IoDecrement(DeviceExtension);
    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64PnpDispatch--. IRP %p STATUS %x", Irp,
                        Status);
    return Status;
}

// Passes a PnP request down with the own stack location skipped, counts it
// out and traces the exit line. Returns the lower driver's status.
static NTSTATUS Kelvo_x64PassPnpDown(PDEVICE_EXTENSION DeviceExtension, PIRP Irp)
{
    NTSTATUS status;

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(DeviceExtension->LowerDeviceObject, Irp);
    Kelvo_x64IoDecrement(DeviceExtension);
    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64PnpDispatch--. IRP %p STATUS %x", Irp,
                        status);
    return status;
}

// A query-stop or query-remove: holds new requests back, remembers the state
// a cancel returns to, and passes the query down with success (the driver
// never vetoes).
static NTSTATUS Kelvo_x64EnterPendingState(PDEVICE_EXTENSION DeviceExtension, PIRP Irp,
                                           DEVICE_PNP_STATE PendingState)
{
    Kelvo_x64StallQueues(DeviceExtension);
    DeviceExtension->PreviousPnpState = DeviceExtension->PnpState;
    DeviceExtension->PnpState = PendingState;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return Kelvo_x64PassPnpDown(DeviceExtension, Irp);
}

// A cancel-stop or cancel-remove: once the lower drivers have cancelled too,
// goes back to the state saved by the query and restarts the queue. A
// failure leaves the state as it is, with one extra exit line at
// FailureLevel. Completed here with the lower drivers' status.
static NTSTATUS Kelvo_x64CancelPendingState(PDEVICE_EXTENSION DeviceExtension, PIRP Irp,
                                            DEVICE_PNP_STATE PendingState, ULONG FailureLevel)
{
    NTSTATUS status;

    // A cancel without its query (a driver above failed the query, or the
    // query failed below) has nothing to undo here, but the drivers below
    // may have succeeded the query and be holding requests: it goes down
    // with success like any cancel, and the bus driver completes it.
    if (DeviceExtension->PnpState != PendingState) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return Kelvo_x64PassPnpDown(DeviceExtension, Irp);
    }
    status = Kelvo_x64ForwardAndWait(DeviceExtension->LowerDeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        DeviceExtension->PnpState = DeviceExtension->PreviousPnpState;
        Kelvo_x64RestartQueues(DeviceExtension);
    } else {
        Kelvo_x64DebugPrint(DBG_PNP, FailureLevel, "Kelvo_x64PnpDispatch--. IRP %p STATUS %x", Irp,
                            status);
    }
    return Kelvo_x64CompletePnp(DeviceExtension, Irp, status);
}

// Kelvo_x64RemoveDevice
//   IRP_MN_REMOVE_DEVICE: aborts the queue unless surprise removal already
//   did, marks the device Removed, gives up this request's count and the
//   device's own, waits until every request inside the driver has left, then
//   passes the request down, detaches and deletes the FDO.
//   DeviceExtension: the device (freed here). Irp: the remove request.
//   Returns the lower driver's status. The lower driver completes the IRP;
//   no count is left to release.
//   IRQL: PASSIVE_LEVEL (waits).
static NTSTATUS Kelvo_x64RemoveDevice(PDEVICE_EXTENSION DeviceExtension, PIRP Irp)
{
    PDEVICE_OBJECT lowerDevice = DeviceExtension->LowerDeviceObject;
    PDEVICE_OBJECT self = DeviceExtension->Self;
    NTSTATUS status;

    if (DeviceExtension->PnpState != SurpriseRemoved) {
        DeviceExtension->Queue.AbortStatus = STATUS_NO_SUCH_DEVICE;
        Kelvo_x64AbortQueue(&DeviceExtension->Queue);
    }
    DeviceExtension->PnpState = Removed;

    // This request's count and the device's own: from here on every request
    // that enters sees Removed, and the count reaches 0 once the last one
    // that entered before has left.
    Kelvo_x64IoDecrement(DeviceExtension);
    Kelvo_x64IoDecrement(DeviceExtension);
    KeWaitForSingleObject(&DeviceExtension->RemoveEvent, Executive, KernelMode, FALSE, NULL);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(lowerDevice, Irp);

    IoDetachDevice(lowerDevice);
    IoFreeWorkItem(DeviceExtension->PowerWorkItem);
    IoDeleteDevice(self);  // the extension is gone from here on

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64PnpDispatch--. IRP %p STATUS %x", Irp,
                        status);
    return status;
}

// Kelvo_x64PnpDispatch
//   Handles every IRP_MJ_PNP request that reaches the FDO: keeps PnpState,
//   stalls, restarts and aborts the queue, starts and removes the device.
//   The driver never vetoes a query; it fails a request on its own account
//   only after removal, for a start whose capabilities query fails, and for a
//   capabilities query whose record it cannot fill.
//   DeviceObject: the FDO. Irp: the request.
//   Returns the status the request was completed with here, or the lower
//   driver's status where it was passed down. Each request is either
//   completed here or passed down, and counted out before returning (removal
//   gives up its count before it waits).
//   IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS Kelvo_x64PnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64PnpDispatch++. IRP %p", Irp);
    Kelvo_x64IoIncrement(deviceExtension);

    if (deviceExtension->PnpState == Removed) {
        Kelvo_x64IoDecrement(deviceExtension);
        status = STATUS_NO_SUCH_DEVICE;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        Kelvo_x64DebugPrint(DBG_PNP, DBG_WARN, "Kelvo_x64PnpDispatch--. IRP %p STATUS %x", Irp,
                            status);
        return status;
    }

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        POWER_STATE powerState;

        // The lower drivers start first; this driver acts on their success.
        status = Kelvo_x64ForwardAndWait(deviceExtension->LowerDeviceObject, Irp);
        if (NT_SUCCESS(status)) {
            deviceExtension->DevPowerState = PowerDeviceD0;
            powerState.DeviceState = PowerDeviceD0;
            PoSetPowerState(deviceExtension->Self, DevicePowerState, powerState);

            status = Kelvo_x64GetDeviceCapabilities(deviceExtension);
            if (NT_SUCCESS(status)) {
                status = Kelvo_x64StartDevice(deviceExtension, Irp);
                deviceExtension->PnpState = Started;
                Kelvo_x64RestartQueues(deviceExtension);
            }
        }
        return Kelvo_x64CompletePnp(deviceExtension, Irp, status);
    }

    case IRP_MN_QUERY_STOP_DEVICE:
        return Kelvo_x64EnterPendingState(deviceExtension, Irp, StopPending);

    case IRP_MN_CANCEL_STOP_DEVICE:
        return Kelvo_x64CancelPendingState(deviceExtension, Irp, StopPending, DBG_ERROR);

    case IRP_MN_STOP_DEVICE:
        deviceExtension->PnpState = Stopped;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return Kelvo_x64PassPnpDown(deviceExtension, Irp);

    case IRP_MN_QUERY_REMOVE_DEVICE:
        return Kelvo_x64EnterPendingState(deviceExtension, Irp, RemovePending);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Kelvo_x64CancelPendingState(deviceExtension, Irp, RemovePending, DBG_TRACE);

    case IRP_MN_SURPRISE_REMOVAL:
        Kelvo_x64StallQueues(deviceExtension);
        deviceExtension->Queue.AbortStatus = STATUS_NO_SUCH_DEVICE;
        Kelvo_x64AbortQueue(&deviceExtension->Queue);
        deviceExtension->PnpState = SurpriseRemoved;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return Kelvo_x64PassPnpDown(deviceExtension, Irp);

    case IRP_MN_REMOVE_DEVICE:
        return Kelvo_x64RemoveDevice(deviceExtension, Irp);

    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;

        if (capabilities->Version != 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
            return Kelvo_x64CompletePnp(deviceExtension, Irp, KELVO_BAD_CAPABILITIES_STATUS);
        }
        // The lower drivers fill the record; it is passed back as they left it.
        status = Kelvo_x64ForwardAndWait(deviceExtension->LowerDeviceObject, Irp);
        return Kelvo_x64CompletePnp(deviceExtension, Irp, status);
    }

    default:
        // Not this driver's business: down the stack with IoStatus untouched.
        return Kelvo_x64PassPnpDown(deviceExtension, Irp);
    }
}
