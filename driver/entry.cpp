// Driver entry, device setup and unload of the Kelvo_x64 expander driver.
#include "Kelvo_x64.h"

UNICODE_STRING SavedRegistryPath;

// DriverEntry
//   Called once by the I/O manager when the driver loads. Keeps a copy of the
//   registry path and fills the dispatch table, AddDevice and Unload.
//   DriverObject: this driver's object. RegistryPath: the service key.
//   Returns STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the copy of
//   the registry path cannot be allocated (no entry point registered then).
//   IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Kelvo_x64DebugPrint(DBG_INIT, DBG_TRACE, "DriverEntry++");
    Kelvo_x64DebugPrint(DBG_INIT, DBG_VERBOSE, "Compiled at %s on %s", __TIME__, __DATE__);

    RtlZeroMemory(&SavedRegistryPath, sizeof(SavedRegistryPath));
    SavedRegistryPath.Length = RegistryPath->Length;
    SavedRegistryPath.MaximumLength = (USHORT)(RegistryPath->Length + sizeof(WCHAR));
    SavedRegistryPath.Buffer = (PWCH)ExAllocatePoolWithTag(
        PagedPool, SavedRegistryPath.MaximumLength, KELVO_POOL_TAG);
    if (SavedRegistryPath.Buffer == NULL) {
        Kelvo_x64DebugPrint(DBG_INIT, DBG_ERROR,
                            "DriverEntry: Failed to allocate memory for RegistryPath");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyUnicodeString(&SavedRegistryPath, RegistryPath);

    DriverObject->MajorFunction[IRP_MJ_PNP] = Kelvo_x64PnpDispatch;
    DriverObject->MajorFunction[IRP_MJ_POWER] = Kelvo_x64PowerDispatch;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = Kelvo_x64SystemControlDispatch;
    DriverObject->DriverExtension->AddDevice = Kelvo_x64AddDevice;
    DriverObject->DriverUnload = Kelvo_x64Unload;

    Kelvo_x64DebugPrint(DBG_INIT, DBG_TRACE, "DriverEntry--. STATUS %x", STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Kelvo_x64AddDevice
//   Creates the unnamed function device object for one expander, sets up its
//   extension and attaches it above the PDO. The device leaves here in
//   NotStarted and D3 (reported to the power manager), with its queue stalled.
//   DriverObject: this driver. PhysicalDeviceObject: the bus driver's PDO.
//   Returns the status of IoCreateDevice on success; on failure that status,
//   STATUS_INSUFFICIENT_RESOURCES (no work item) or STATUS_DEVICE_REMOVED (the
//   attach failed), with nothing left behind.
//   IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS Kelvo_x64AddDevice(PDRIVER_OBJECT DriverObject,
                                       PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT deviceObject = NULL;
    PDEVICE_EXTENSION deviceExtension;
    POWER_STATE state;
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_INIT, DBG_TRACE, "Kelvo_x64AddDevice++: PDO %p",
                        PhysicalDeviceObject);

    status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL,
                            FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                            &deviceObject);
    if (!NT_SUCCESS(status)) {
        Kelvo_x64DebugPrint(DBG_INIT, DBG_ERROR,
                            "Kelvo_x64AddDevice--. IoCreateDevice STATUS %x", status);
        return status;
    }
    Kelvo_x64DebugPrint(DBG_INIT, DBG_VERBOSE, "Kelvo_x64AddDevice: Created FDO %p",
                        deviceObject);

    deviceExtension = (PDEVICE_EXTENSION)deviceObject->DeviceExtension;
    RtlZeroMemory(deviceExtension, sizeof(DEVICE_EXTENSION));
    deviceExtension->PhysicalDeviceObject = PhysicalDeviceObject;
    deviceExtension->Self = deviceObject;
    deviceExtension->QueuesStalledForPower = 0;
    deviceExtension->OutstandingIo = 1;
    KeInitializeEvent(&deviceExtension->RemoveEvent, NotificationEvent, FALSE);

    deviceExtension->Queue.DeviceObject = deviceObject;
    KeInitializeEvent(&deviceExtension->Queue.StopEvent, NotificationEvent, FALSE);
    InitializeListHead(&deviceExtension->Queue.Head);
    deviceExtension->Queue.Lock = 0;
    deviceExtension->Queue.StallCount = 1;  // stalled until the device starts
    deviceExtension->Queue.BusyCount = 0;
    deviceExtension->Queue.AbortStatus = STATUS_SUCCESS;
    deviceExtension->Queue.CurrentIrp = NULL;

    deviceExtension->PnpState = NotStarted;
    deviceExtension->PreviousPnpState = NotStarted;

    deviceExtension->PowerWorkItem = IoAllocateWorkItem(deviceObject);
    if (deviceExtension->PowerWorkItem == NULL) {
        Kelvo_x64DebugPrint(DBG_INIT, DBG_ERROR,
                            "Kelvo_x64AddDevice--. Failed to allocated PowerWorkItem");
        IoDeleteDevice(deviceObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    if (PhysicalDeviceObject->Flags & DO_POWER_PAGABLE) {
        deviceObject->Flags |= DO_POWER_PAGABLE;
    }

    deviceExtension->DevPowerState = PowerDeviceD3;
    deviceExtension->SysPowerState = PowerSystemWorking;
    state.DeviceState = PowerDeviceD3;
    PoSetPowerState(deviceObject, DevicePowerState, state);

    deviceExtension->LowerDeviceObject =
        IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
    if (deviceExtension->LowerDeviceObject == NULL) {
        Kelvo_x64DebugPrint(DBG_INIT, DBG_ERROR,
                            "Kelvo_x64AddDevice--. IoAttachDeviceToDeviceStack failed");
        IoFreeWorkItem(deviceExtension->PowerWorkItem);
        IoDeleteDevice(deviceObject);
        return STATUS_DEVICE_REMOVED;
    }

    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;

    Kelvo_x64DebugPrint(DBG_INIT, DBG_TRACE,
                        "Kelvo_x64AddDevice--. Kelvo_x64AddDevice--. STATUS %x", status);
    return status;
}

// Kelvo_x64Unload
//   Frees the copy of the registry path. Every FDO has been deleted by the
//   remove handling before the system unloads the driver, so no device is
//   touched here.
//   DriverObject: this driver. Returns nothing.
//   IRQL: PASSIVE_LEVEL.
extern "C" VOID Kelvo_x64Unload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);

    Kelvo_x64DebugPrint(DBG_UNLOAD, DBG_TRACE, "Kelvo_x64Unload++");
    if (SavedRegistryPath.Buffer != NULL) {
        ExFreePool(SavedRegistryPath.Buffer);
        SavedRegistryPath.Buffer = NULL;
    }
    Kelvo_x64DebugPrint(DBG_UNLOAD, DBG_TRACE, "Kelvo_x64Unload--");
}
