// System power requests of the Kelvo_x64 expander driver.
//
// A system set or query goes down the stack first. When the lower drivers
// have completed it, the driver asks the power manager for the matching
// device request on its own stack (D0 for the working state, D3 for every
// other) and holds the system request in PendingSystemPowerIrp until that
// device request has completed; the device request passes this driver's
// own power dispatch like any other.
#include "Kelvo_x64.h"

// Names printed by Kelvo_x64GetDevicePowerState, in the order of the
// SYSTEM_POWER_STATE values. Non-paged like all of the driver's data.
static const char* const Kelvo_x64SystemStateNames[] = {
    "PowerSystemUnspecified", "PowerSystemWorking",   "PowerSystemSleeping1",
    "PowerSystemSleeping2",   "PowerSystemSleeping3", "PowerSystemHibernate",
    "PowerSystemShutdown",
};

// Kelvo_x64SystemPowerDispatch
//   Sends a system set or query request (P4) down the stack with
//   Kelvo_x64SystemPowerCompletionRoutine to act on it on its way back up.
//   DeviceExtension: the device. Irp: the system request, counted in by
//   Kelvo_x64PowerDispatch.
//   Returns STATUS_PENDING; the IRP is marked pending. The completion
//   routine or Kelvo_x64DevicePowerCompleteCallback calls
//   PoStartNextPowerIrp for it and gives up its count.
//   IRQL: <= DISPATCH_LEVEL.
extern "C" NTSTATUS Kelvo_x64SystemPowerDispatch(PDEVICE_EXTENSION DeviceExtension, PIRP Irp)
{
    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64SystemPowerDispatch++. IRP %p", Irp);

    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Kelvo_x64SystemPowerCompletionRoutine, DeviceExtension, TRUE,
                           TRUE, TRUE);
    PoCallDriver(DeviceExtension->LowerDeviceObject, Irp);

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64SystemPowerDispatch--. IRP %p", Irp);
    return STATUS_PENDING;
}

// Kelvo_x64GetDevicePowerState
//   The device state that goes with a system state: D0 for the working
//   state, D3 for every other (D1 and D2 are never used). Traces the system
//   state's name and then the device state's name.
//   SystemState: the state of a system power request.
//   Returns PowerDeviceD0 or PowerDeviceD3.
//   IRQL: <= DISPATCH_LEVEL.
extern "C" DEVICE_POWER_STATE Kelvo_x64GetDevicePowerState(SYSTEM_POWER_STATE SystemState)
{
    const ULONG count = sizeof(Kelvo_x64SystemStateNames) / sizeof(Kelvo_x64SystemStateNames[0]);
    DEVICE_POWER_STATE deviceState;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64GetDevicePowerState++. %s",
                        (ULONG)SystemState < count ? Kelvo_x64SystemStateNames[SystemState]
                                                   : "PowerSystemUnknown");

    deviceState = SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64GetDevicePowerState++. %s STATUS %x",
                        deviceState == PowerDeviceD0 ? "PowerDeviceD0" : "PowerDeviceD3",
                        STATUS_SUCCESS);
    return deviceState;
}

// Kelvo_x64SystemPowerCompletionRoutine
//   Runs when the lower drivers have completed a system request. On success
//   asks for the matching device request on the device's stack, with
//   Kelvo_x64DevicePowerCompleteCallback to finish the system request. When
//   the lower drivers failed it, the system request completes here with
//   their failure; when the device request cannot be asked for, a query
//   completes with that failure and a set with success (a system set-power
//   request is never failed by this driver).
//   DeviceObject: the FDO. Irp: the system request. Context: the extension.
//   Returns STATUS_MORE_PROCESSING_REQUIRED when a device request was asked
//   for (the callback completes the IRP and gives up its count; it may have
//   done so already before this returns), otherwise STATUS_SUCCESS with
//   IoStatus.Status set as above and the count given up here. The exit line
//   names the failure either way.
//   IRQL: <= DISPATCH_LEVEL.
extern "C" NTSTATUS Kelvo_x64SystemPowerCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                          PVOID Context)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    POWER_STATE deviceState;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE,
                        "Kelvo_x64SystemPowerCompletionRoutine++. IRP %p STATUS %x", Irp, status);

    if (NT_SUCCESS(status)) {
        deviceExtension->PendingSystemPowerIrp = Irp;
        deviceState.DeviceState =
            Kelvo_x64GetDevicePowerState(stack->Parameters.Power.State.SystemState);
        status = PoRequestPowerIrp(deviceExtension->PhysicalDeviceObject, stack->MinorFunction,
                                   deviceState, Kelvo_x64DevicePowerCompleteCallback,
                                   deviceExtension, NULL);
        if (NT_SUCCESS(status)) {
            Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE,
                                "Kelvo_x64SystemPowerCompletionRoutine--. Irp %p STATUS %x", Irp,
                                status);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }

    deviceExtension->PendingSystemPowerIrp = NULL;
    PoStartNextPowerIrp(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        // The lower drivers took the system to its new state and the device
        // request could not be asked for: a system set-power request may not
        // be failed (the system enters the state whatever this driver says),
        // so it completes with success and the device stays as it is.
        Irp->IoStatus.Status = STATUS_SUCCESS;
    } else {
        Irp->IoStatus.Status = status;
    }
    Kelvo_x64IoDecrement(deviceExtension);
    Kelvo_x64DebugPrint(DBG_POWER, DBG_WARN,
                        "Kelvo_x64SystemPowerCompletionRoutine--. Irp %p STATUS %x", Irp, status);
    return STATUS_SUCCESS;
}

// Kelvo_x64DevicePowerCompleteCallback
//   Runs when the device request asked for by
//   Kelvo_x64SystemPowerCompletionRoutine has completed, and completes the
//   system request held in PendingSystemPowerIrp: a query with the device
//   query's status, a set always with STATUS_SUCCESS (recording its system
//   state in SysPowerState).
//   DeviceObject: the PDO the request was asked for. MinorFunction, PowerState:
//   those of the device request. Context: the extension. IoStatus: the device
//   request's outcome.
//   Returns nothing. Completes the system request and gives up its count.
//   The field is cleared before the system request is released, so that the
//   next system request may use it at once.
//   IRQL: <= DISPATCH_LEVEL.
extern "C" VOID Kelvo_x64DevicePowerCompleteCallback(PDEVICE_OBJECT DeviceObject,
                                                     UCHAR MinorFunction, POWER_STATE PowerState,
                                                     PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)Context;
    PIRP systemIrp = deviceExtension->PendingSystemPowerIrp;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64DevicePowerCompleteCallback++. IRP %p",
                        systemIrp);

    if (MinorFunction == IRP_MN_QUERY_POWER) {
        systemIrp->IoStatus.Status = IoStatus->Status;
    } else if (MinorFunction == IRP_MN_SET_POWER) {
        systemIrp->IoStatus.Status = STATUS_SUCCESS;
        deviceExtension->SysPowerState =
            IoGetCurrentIrpStackLocation(systemIrp)->Parameters.Power.State.SystemState;
    }

    deviceExtension->PendingSystemPowerIrp = NULL;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    Kelvo_x64IoDecrement(deviceExtension);
    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64DevicePowerCompleteCallback--");
}
