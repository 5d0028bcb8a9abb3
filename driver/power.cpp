// Power dispatch of the Kelvo_x64 expander driver: the choice of path for
// each power request, device power requests and the three power work
// routines.
//
// The driver is the power policy owner of its device. A system request goes
// down the stack first and asks for the matching device request on its way
// back up (power_system.cpp). A device request that lowers the power (or
// queries for another state) is handled by this driver before the lower
// drivers see it; one that raises the power is handled after they have
// completed it. While the device is leaving or out of D0 the power path
// holds exactly one stall on the request queue (QueuesStalledForPower).
//
// Stalling and restarting the queue needs an IRQL below DISPATCH_LEVEL, so
// that work runs in a work routine: called directly when the IRQL allows,
// queued on the device's one work item otherwise. The power manager sends a
// device one device power request at a time, so PendingDevicePowerIrp and
// the work item are never used twice at once.
//
// Counting: each power request is counted in by Kelvo_x64PowerDispatch and
// counted out by whichever routine finishes with it; on the pending paths
// that is never the dispatch routine. Every request gets exactly one
// PoStartNextPowerIrp.
#include "Kelvo_x64.h"

// Kelvo_x64RunPowerWorkRoutine
//   Runs a power work routine below DISPATCH_LEVEL: directly when the current
//   IRQL is below DISPATCH_LEVEL, otherwise through PowerWorkItem on the
//   delayed work queue (the work item holds a reference on the FDO until the
//   routine has run). PendingDevicePowerIrp holds the request it works on.
//   DeviceObject: the FDO. DeviceExtension: its extension. Routine: the work
//   routine. Returns nothing.
//   IRQL: <= DISPATCH_LEVEL. When the routine runs directly, the request may
//   be gone and its count given up by the time this returns.
static VOID Kelvo_x64RunPowerWorkRoutine(PDEVICE_OBJECT DeviceObject,
                                         PDEVICE_EXTENSION DeviceExtension,
                                         PIO_WORKITEM_ROUTINE Routine)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        Routine(DeviceObject, DeviceExtension);
    } else {
        IoQueueWorkItem(DeviceExtension->PowerWorkItem, Routine, DelayedWorkQueue,
                        DeviceExtension);
    }
}

// Kelvo_x64PassPowerIrpDown
//   Lets the next power request follow, passes this one to the lower driver
//   and counts it out. A request this driver marked pending goes down with a
//   copy of its stack location: the skipped location would reach the lower
//   driver still carrying this driver's SL_PENDING_RETURNED, in a location
//   that the lower driver owns. An unmarked one goes down with the own
//   location skipped.
//   DeviceExtension: the device. Irp: a request this driver holds.
//   MarkedPending: whether this driver called IoMarkIrpPending for it.
//   Returns the lower driver's status. The lower drivers complete the IRP.
//   IRQL: <= DISPATCH_LEVEL.
static NTSTATUS Kelvo_x64PassPowerIrpDown(PDEVICE_EXTENSION DeviceExtension, PIRP Irp,
                                          BOOLEAN MarkedPending)
{
    NTSTATUS status;

    PoStartNextPowerIrp(Irp);
    if (MarkedPending) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
    }
    status = PoCallDriver(DeviceExtension->LowerDeviceObject, Irp);
    Kelvo_x64IoDecrement(DeviceExtension);
    return status;
}

// Kelvo_x64PowerDispatch
//   Handles IRP_MJ_POWER requests. Paths, tried in this order:
//     P1  device removed: failed with STATUS_NO_SUCH_DEVICE
//     P2  device not started: passed down untouched
//     P3  neither set nor query power (wait-wake, power sequence): passed
//         down untouched
//     P4  system set or query: Kelvo_x64SystemPowerDispatch
//     P5  device query for the current state: passed down with success
//     P6  device query for another state: Kelvo_x64PowerDownPrepCallback
//     P7  device set to more power: down first, then
//         Kelvo_x64DeviceSetPowerCompletionRoutine
//     P8  device set to less power: Kelvo_x64PowerDownPrepCallback
//     P9  device set to D0 while in D0: Kelvo_x64PowerD0PrepCallback
//     P10 device set to the current state other than D0: as P5
//   DeviceObject: the FDO. Irp: the request.
//   Returns STATUS_NO_SUCH_DEVICE (P1), the lower driver's status (P2, P3,
//   P5, P10) or STATUS_PENDING (P4, P6 to P9). On the pending paths the IRP
//   is marked pending and the routine that finishes with it completes or
//   passes it on and counts it out.
//   IRQL: <= DISPATCH_LEVEL (PASSIVE_LEVEL when the FDO is DO_POWER_PAGABLE).
extern "C" NTSTATUS Kelvo_x64PowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG exitLevel = DBG_TRACE;
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerDispatch++. IRP %p", Irp);
    Kelvo_x64IoIncrement(deviceExtension);

    if (deviceExtension->PnpState == Removed) {
        // P1
        Kelvo_x64IoDecrement(deviceExtension);
        PoStartNextPowerIrp(Irp);
        status = STATUS_NO_SUCH_DEVICE;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        exitLevel = DBG_WARN;
    } else if (deviceExtension->PnpState == NotStarted) {
        // P2
        status = Kelvo_x64PassPowerIrpDown(deviceExtension, Irp, FALSE);
        exitLevel = DBG_WARN;
    } else if (stack->MinorFunction != IRP_MN_SET_POWER &&
               stack->MinorFunction != IRP_MN_QUERY_POWER) {
        // P3
        status = Kelvo_x64PassPowerIrpDown(deviceExtension, Irp, FALSE);
    } else if (stack->Parameters.Power.Type == SystemPowerState) {
        // P4
        status = Kelvo_x64SystemPowerDispatch(deviceExtension, Irp);
    } else {
        DEVICE_POWER_STATE requested = stack->Parameters.Power.State.DeviceState;
        DEVICE_POWER_STATE current = deviceExtension->DevPowerState;

        if (stack->MinorFunction == IRP_MN_QUERY_POWER && requested == current) {
            // P5
            Irp->IoStatus.Status = STATUS_SUCCESS;
            status = Kelvo_x64PassPowerIrpDown(deviceExtension, Irp, FALSE);
        } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
            // P6
            deviceExtension->PendingDevicePowerIrp = Irp;
            IoMarkIrpPending(Irp);
            Kelvo_x64RunPowerWorkRoutine(DeviceObject, deviceExtension,
                                         Kelvo_x64PowerDownPrepCallback);
            status = STATUS_PENDING;
        } else if (requested < current) {
            // P7: the lower drivers power up first.
            IoMarkIrpPending(Irp);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, Kelvo_x64DeviceSetPowerCompletionRoutine,
                                   deviceExtension, TRUE, TRUE, TRUE);
            PoCallDriver(deviceExtension->LowerDeviceObject, Irp);
            status = STATUS_PENDING;
        } else if (requested > current) {
            // P8
            deviceExtension->PendingDevicePowerIrp = Irp;
            IoMarkIrpPending(Irp);
            Kelvo_x64RunPowerWorkRoutine(DeviceObject, deviceExtension,
                                         Kelvo_x64PowerDownPrepCallback);
            status = STATUS_PENDING;
        } else if (requested == PowerDeviceD0) {
            // P9
            deviceExtension->PendingDevicePowerIrp = Irp;
            IoMarkIrpPending(Irp);
            Kelvo_x64RunPowerWorkRoutine(DeviceObject, deviceExtension,
                                         Kelvo_x64PowerD0PrepCallback);
            status = STATUS_PENDING;
        } else {
            // P10
            Irp->IoStatus.Status = STATUS_SUCCESS;
            status = Kelvo_x64PassPowerIrpDown(deviceExtension, Irp, FALSE);
        }
    }

    // The IRP may be completed and the device's count given up by now: only
    // the pointer is printed.
    Kelvo_x64DebugPrint(DBG_POWER, exitLevel, "Kelvo_x64PowerDispatch--. IRP %p STATUS %x", Irp,
                        status);
    return status;
}

// Kelvo_x64DeviceSetPowerCompletionRoutine
//   Runs when the lower drivers have completed a device set-power request
//   that raises the power (P7), so they are powered before this driver acts.
//   On failure the request completes with that failure and nothing changes;
//   on success Kelvo_x64PowerUpCallback finishes it.
//   DeviceObject: the FDO. Irp: the device request. Context: the extension.
//   Returns STATUS_SUCCESS on failure (completion goes on; the request's
//   count is given up here) or STATUS_MORE_PROCESSING_REQUIRED on success
//   (the IRP stays with the driver; Kelvo_x64PowerUpCallback completes it
//   and gives up its count, already before this returns when it ran
//   directly).
//   IRQL: <= DISPATCH_LEVEL.
extern "C" NTSTATUS Kelvo_x64DeviceSetPowerCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                             PVOID Context)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)Context;
    NTSTATUS status = Irp->IoStatus.Status;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE,
                        "Kelvo_x64DeviceSetPowerCompletionRoutine++. IRP %p STATUS %x", Irp, status);

    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        Kelvo_x64IoDecrement(deviceExtension);
        Kelvo_x64DebugPrint(DBG_POWER, DBG_WARN,
                            "Kelvo_x64DeviceSetPowerCompletionRoutine--. STATUS %x", status);
        return STATUS_SUCCESS;
    }

    deviceExtension->PendingDevicePowerIrp = Irp;
    Kelvo_x64RunPowerWorkRoutine(DeviceObject, deviceExtension, Kelvo_x64PowerUpCallback);

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64DeviceSetPowerCompletionRoutine--");
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Kelvo_x64PowerUpCallback
//   Work routine of a successful power-up (P7): records and reports the new
//   device state, lifts the power path's stall if it holds one, and
//   completes the device request that the lower drivers have completed.
//   DeviceObject: the FDO. Context: the extension; PendingDevicePowerIrp
//   holds the request and is cleared here.
//   Returns nothing. Completes the IRP and gives up its count.
//   IRQL: < DISPATCH_LEVEL.
extern "C" VOID Kelvo_x64PowerUpCallback(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)Context;
    PIRP irp = deviceExtension->PendingDevicePowerIrp;
    PIO_STACK_LOCATION stack;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerUpCallback++. IRP %p", irp);
    deviceExtension->PendingDevicePowerIrp = NULL;

    stack = IoGetCurrentIrpStackLocation(irp);
    PoSetPowerState(deviceExtension->Self, stack->Parameters.Power.Type,
                    stack->Parameters.Power.State);
    deviceExtension->DevPowerState = stack->Parameters.Power.State.DeviceState;

    if (deviceExtension->QueuesStalledForPower == 1) {
        deviceExtension->QueuesStalledForPower = 0;
        Kelvo_x64RestartQueues(deviceExtension);
    }

    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    Kelvo_x64IoDecrement(deviceExtension);
    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerUpCallback--");
}

// Kelvo_x64PowerDownPrepCallback
//   Work routine of a device query for another state (P6) and of a device
//   set to less power (P8); acts before the lower drivers see the request.
//   Takes the power path's stall unless it holds one already; for a set,
//   records and reports the new device state (a query changes neither).
//   Then passes the request down with success.
//   DeviceObject: the FDO. Context: the extension; PendingDevicePowerIrp
//   holds the request and is cleared here.
//   Returns nothing. The lower drivers complete the IRP; its count is given
//   up here.
//   IRQL: < DISPATCH_LEVEL (the stall may wait).
extern "C" VOID Kelvo_x64PowerDownPrepCallback(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)Context;
    PIRP irp = deviceExtension->PendingDevicePowerIrp;
    PIO_STACK_LOCATION stack;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerDownPrepCallback++. IRP %p", irp);
    deviceExtension->PendingDevicePowerIrp = NULL;

    if (deviceExtension->QueuesStalledForPower == 0) {
        deviceExtension->QueuesStalledForPower = 1;
        Kelvo_x64StallQueues(deviceExtension);
    }

    stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        PoSetPowerState(deviceExtension->Self, stack->Parameters.Power.Type,
                        stack->Parameters.Power.State);
        deviceExtension->DevPowerState = stack->Parameters.Power.State.DeviceState;
    }

    irp->IoStatus.Status = STATUS_SUCCESS;
    Kelvo_x64PassPowerIrpDown(deviceExtension, irp, TRUE);
    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerDownPrepCallback--");
}

// Kelvo_x64PowerD0PrepCallback
//   Work routine of a device set to D0 while already in D0 (P9), as follows a
//   query for a lower state that no power-down followed: lifts the power
//   path's stall if it holds one and passes the request down with success.
//   The device state does not change, so nothing is reported.
//   DeviceObject: the FDO. Context: the extension; PendingDevicePowerIrp
//   holds the request and is cleared here.
//   Returns nothing. The lower drivers complete the IRP; its count is given
//   up here.
//   IRQL: < DISPATCH_LEVEL.
extern "C" VOID Kelvo_x64PowerD0PrepCallback(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)Context;
    PIRP irp;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerD0PrepCallback++. IRP %p",
                        deviceExtension->PendingDevicePowerIrp);

    if (deviceExtension->QueuesStalledForPower == 1) {
        deviceExtension->QueuesStalledForPower = 0;
        Kelvo_x64RestartQueues(deviceExtension);
    }

    irp = deviceExtension->PendingDevicePowerIrp;
    deviceExtension->PendingDevicePowerIrp = NULL;
    irp->IoStatus.Status = STATUS_SUCCESS;
    Kelvo_x64PassPowerIrpDown(deviceExtension, irp, TRUE);
    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerD0PrepCallback--");
}
