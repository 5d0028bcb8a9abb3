/* kelvo_rig_bus.sys: a root-enumerated test bus for the expander driver.
 *
 * Three kinds of device object, one driver:
 *   the FDO on the root device, which reports one child PDO in its bus
 *   relations once the helper plugs it in;
 *   the child PDO, which answers the ids of the expander (so the expander's
 *   INF installs the driver under test above it), completes every request
 *   that reaches it and records each one, noting whether its stack location
 *   arrived already marked pending;
 *   the control device \Device\KelvoRig (\\.\KelvoRig), through which the
 *   helper sends Plug and Play and power requests to the top of the child's
 *   stack, chooses which Plug and Play minors the PDO fails, and reads the
 *   record (rig.h).
 *
 * Requests reach this driver one at a time at PASSIVE_LEVEL under Wine; the
 * record is still kept under a spin lock since power requests may come on
 * another thread. */
#include <ddk/wdm.h>

#include "rig.h"

/* One driver serves three device objects; every dispatch tells them apart by this tag in the
   extension. */
typedef enum { RigFdo, RigPdo, RigControl } RIG_KIND;

typedef struct _RIG_EXTENSION {
    RIG_KIND Kind;
    PDEVICE_OBJECT Lower;  /* FDO only: the root device below it */
} RIG_EXTENSION;

/* Set once in rig_add_device; while non-null it refuses a second AddDevice and lets IOCTL_RIG_PLUG
   invalidate bus relations. */
static PDEVICE_OBJECT RigBusFdo;
/* Created together with the bus FDO and not deleted in this file; reported in bus relations only
   while RigPlugged is set. */
static PDEVICE_OBJECT RigChild;
/* Set by IOCTL_RIG_PLUG and not cleared in this file, so once plugged the child stays reported. */
static BOOLEAN RigPlugged;
/* Bit n set makes the PDO fail Plug and Play minor n with STATUS_UNSUCCESSFUL; e.g. 0x1 fails
   IRP_MN_START_DEVICE, minor 0. */
static ULONG RigFailMask;
static KSPIN_LOCK RigLock;
/* Appended to by rig_record and copied out and zeroed by IOCTL_RIG_READ, both under RigLock. */
static RIG_RECORD RigRecord;

static RIG_KIND rig_kind(PDEVICE_OBJECT device)
{
    return ((RIG_EXTENSION *)device->DeviceExtension)->Kind;
}

/* Returns the status it was given so callers can return its result directly; the IRP must not be
   touched afterwards. */
static NTSTATUS rig_complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static void rig_record(PIO_STACK_LOCATION stack, BOOLEAN pending, NTSTATUS status)
{
    KIRQL irql;
    RIG_ENTRY *entry;

    KeAcquireSpinLock(&RigLock, &irql);
    /* Once RIG_MAX_ENTRIES are stored, further requests only count in Lost until the next read
       clears the record. */
    if (RigRecord.Count < RIG_MAX_ENTRIES) {
        entry = &RigRecord.Entries[RigRecord.Count++];
        entry->Major = stack->MajorFunction;
        entry->Minor = stack->MinorFunction;
        entry->PendingOnArrival = pending;
        entry->PowerType = 0;
        entry->PowerState = 0;
        /* Power type and state are kept only for set and query power; every other entry keeps
           zeros there. */
        if (stack->MajorFunction == IRP_MJ_POWER &&
            (stack->MinorFunction == IRP_MN_SET_POWER ||
             stack->MinorFunction == IRP_MN_QUERY_POWER)) {
            entry->PowerType = stack->Parameters.Power.Type;
            entry->PowerState = stack->Parameters.Power.State.DeviceState;
        }
        entry->Status = status;
    } else {
        RigRecord.Lost++;
    }
    KeReleaseSpinLock(&RigLock, irql);
}

/* A multi-string of one string, in pool the PnP manager frees. */
static WCHAR *rig_multi_string(const WCHAR *text)
{
    SIZE_T length = 0;
    WCHAR *copy;

    while (text[length]) length++;
    /* Two terminating NULs end the multi-string: "ABC" takes 5 WCHARs. */
    copy = ExAllocatePool(PagedPool, (length + 2) * sizeof(WCHAR));
    if (copy == NULL) return NULL;
    RtlCopyMemory(copy, text, length * sizeof(WCHAR));
    copy[length] = 0;
    copy[length + 1] = 0;
    return copy;
}

static NTSTATUS rig_pdo_query_id(PIRP irp, PIO_STACK_LOCATION stack)
{
    const WCHAR *text;
    WCHAR *answer;

    /* Id types not listed complete with the status and Information already in the IRP, so their
       answer is left as it came. */
    switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
        text = RIG_HARDWARE_ID;
        break;
    case BusQueryCompatibleIDs:
        text = RIG_COMPATIBLE_ID;
        break;
    case BusQueryInstanceID:
        text = L"0";
        break;
    default:
        return rig_complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    answer = rig_multi_string(text);
    if (answer == NULL) return rig_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return rig_complete(irp, STATUS_SUCCESS, (ULONG_PTR)answer);
}

static NTSTATUS rig_pdo_capabilities(PIRP irp, PIO_STACK_LOCATION stack)
{
    /* The capabilities are filled in place in the structure the requester supplied. */
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    int state;

    caps->Address = 0;
    caps->UINumber = 0;
    caps->SurpriseRemovalOK = TRUE;
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    /* Working maps to D0 and every deeper system state to D3. */
    for (state = PowerSystemWorking; state < PowerSystemMaximum; state++)
        caps->DeviceState[state] = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return rig_complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS rig_pdo_pnp(PIRP irp, PIO_STACK_LOCATION stack, BOOLEAN pending)
{
    IO_STACK_LOCATION copy = *stack;  /* the location is gone once completed */
    NTSTATUS status;
    UCHAR minor = stack->MinorFunction;

    /* The bound keeps the shift within 32 bits; minors from 32 up are never failed. The failing
       path records before completing, while the location is still there. */
    if (minor < 32 && (RigFailMask & (1u << minor))) {
        rig_record(stack, pending, STATUS_UNSUCCESSFUL);
        return rig_complete(irp, STATUS_UNSUCCESSFUL, 0);
    }
    switch (minor) {
    case IRP_MN_QUERY_ID:
        status = rig_pdo_query_id(irp, stack);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = rig_pdo_capabilities(irp, stack);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        /* Only the target relation is answered: the child itself, with a reference the requester
           owns; other relation types keep whatever answer the IRP carries. */
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS relations = ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS));
            if (relations == NULL) {
                status = rig_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = RigChild;
            ObReferenceObject(RigChild);
            status = rig_complete(irp, STATUS_SUCCESS, (ULONG_PTR)relations);
        } else {
            status = rig_complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        /* The child stays reported, so its device object stays too. */
        status = rig_complete(irp, STATUS_SUCCESS, 0);
        break;
    default:
        status = rig_complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        break;
    }
    /* Recorded from the copy after completion, with the status the request was actually completed
       with. */
    rig_record(&copy, pending, status);
    return status;
}

/* Every request that reaches the PDO: noted with the state of its location
 * on arrival, then answered. */
static NTSTATUS rig_pdo_dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    /* Read on arrival: the flag is set when the location came down already marked pending, which
       the record reports as PendingOnArrival. */
    BOOLEAN pending = (stack->Control & SL_PENDING_RETURNED) != 0;
    IO_STACK_LOCATION copy = *stack;
    NTSTATUS status;

    switch (copy.MajorFunction) {
    case IRP_MJ_PNP:
        return rig_pdo_pnp(irp, stack, pending);
    case IRP_MJ_POWER:
        /* The next power request is started before this one is completed. */
        PoStartNextPowerIrp(irp);
        status = STATUS_SUCCESS;
        /* Set and query power succeed; any other power minor keeps the status it arrived with. */
        if (copy.MinorFunction != IRP_MN_SET_POWER && copy.MinorFunction != IRP_MN_QUERY_POWER)
            status = irp->IoStatus.Status;
        rig_complete(irp, status, 0);
        rig_record(&copy, pending, status);
        return status;
    default:
        status = irp->IoStatus.Status;
        rig_complete(irp, status, irp->IoStatus.Information);
        rig_record(&copy, pending, status);
        return status;
    }
}

/* Everything is passed down to the root device below; the FDO answers only bus relations and marks
   some minors successful on the way. */
static NTSTATUS rig_fdo_dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    RIG_EXTENSION *ext = device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->Lower, irp);
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
        stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
        PDEVICE_RELATIONS relations = ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS));
        if (relations == NULL) return rig_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        /* An unplugged bus reports an empty list, not a failure, so no child appears until
           IOCTL_RIG_PLUG. */
        relations->Count = 0;
        if (RigPlugged) {
            relations->Count = 1;
            relations->Objects[0] = RigChild;
            ObReferenceObject(RigChild);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = (ULONG_PTR)relations;
    } else if (stack->MajorFunction == IRP_MJ_PNP &&
               (stack->MinorFunction == IRP_MN_START_DEVICE ||
                stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ||
                stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ||
                stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL ||
                stack->MinorFunction == IRP_MN_REMOVE_DEVICE)) {
        /* These minors go down marked successful so the root device below sees them as handled;
           other requests keep their status. */
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->Lower, irp);
}

static NTSTATUS rig_sent_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    (void)irp;
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    /* Stopping completion here keeps the IRP allocated by rig_send valid, so rig_send can read its
       status and free it after the wait. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Builds a Plug and Play or power request for the top of the child's stack,
 * sends it and waits for its completion. */
static NTSTATUS rig_send(const RIG_REQUEST *request, NTSTATUS *result)
{
    PDEVICE_OBJECT top;
    PIO_STACK_LOCATION next;
    KEVENT done;
    PIRP irp;
    NTSTATUS status;

    if (request->Major != IRP_MJ_PNP && request->Major != IRP_MJ_POWER)
        return STATUS_INVALID_PARAMETER;
    /* Before plugging there is no stack above the child to send to. */
    if (!RigPlugged) return STATUS_NO_SUCH_DEVICE;
    /* Returns the top device of the child's stack with a reference, released at the end of
       rig_send. */
    top = IoGetAttachedDeviceReference(RigChild);
    /* Sized for the top device so every driver in the stack gets a location. */
    irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* Plug and Play and power requests start out as not supported. */
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    /* The request is built in the next location, which becomes current when the IRP is sent to the
       top device. */
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request->Major;
    next->MinorFunction = request->Minor;
    next->DeviceObject = top;
    if (request->Major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = (POWER_STATE_TYPE)request->PowerType;
        if (request->PowerType == SystemPowerState)
            next->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)request->PowerState;
        else
            next->Parameters.Power.State.DeviceState = (DEVICE_POWER_STATE)request->PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    /* The routine runs on success, error and cancel alike, so the wait below always ends. */
    IoSetCompletionRoutine(irp, rig_sent_completion, &done, TRUE, TRUE, TRUE);
    if (request->Major == IRP_MJ_POWER)
        status = PoCallDriver(top, irp);
    else
        status = IoCallDriver(top, irp);
    /* Waits even after a synchronous return, since the completion routine signals the event in
       every case. */
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    *result = status == STATUS_PENDING ? irp->IoStatus.Status : status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    /* Success here means only that the request was sent; its own outcome goes back through result. */
    return STATUS_SUCCESS;
}

static NTSTATUS rig_control_dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    RIG_STATUS *answer = buffer;
    NTSTATUS status;
    KIRQL irql;

    /* Requests other than device control, such as create and close, simply succeed. */
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return rig_complete(irp, STATUS_SUCCESS, 0);

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_RIG_PLUG:
        /* Buffered I/O makes SystemBuffer both input and output, so the answer overwrites whatever
           input was there. */
        if (out < sizeof(RIG_STATUS) || RigBusFdo == NULL)
            return rig_complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        RigPlugged = TRUE;
        /* Invalidating the root device's bus relations makes the PnP manager query them again, now
           with the child reported. */
        IoInvalidateDeviceRelations(((RIG_EXTENSION *)RigBusFdo->DeviceExtension)->Lower,
                                    BusRelations);
        answer->Status = STATUS_SUCCESS;
        answer->Value = 0;
        return rig_complete(irp, STATUS_SUCCESS, sizeof(RIG_STATUS));
    case IOCTL_RIG_ATTACHED:
        if (out < sizeof(RIG_STATUS)) return rig_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        answer->Status = STATUS_SUCCESS;
        /* Value is 1 once a device is attached above the child, that is once a function driver has
           loaded for it. */
        answer->Value = RigPlugged && RigChild->AttachedDevice != NULL;
        return rig_complete(irp, STATUS_SUCCESS, sizeof(RIG_STATUS));
    case IOCTL_RIG_SEND: {
        RIG_REQUEST request;
        NTSTATUS result = STATUS_UNSUCCESSFUL;

        if (in < sizeof(RIG_REQUEST) || out < sizeof(RIG_STATUS))
            return rig_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        /* The request is copied out before the answer is written over the same buffer. */
        request = *(RIG_REQUEST *)buffer;
        status = rig_send(&request, &result);
        /* A request that could not be sent fails the control request itself; otherwise the
           request's status travels in answer->Status. */
        if (!NT_SUCCESS(status)) return rig_complete(irp, status, 0);
        answer->Status = result;
        answer->Value = 0;
        return rig_complete(irp, STATUS_SUCCESS, sizeof(RIG_STATUS));
    }
    case IOCTL_RIG_FAIL:
        if (in < sizeof(ULONG)) return rig_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        /* Replaces the whole mask; 0 makes the PDO fail nothing. */
        RigFailMask = *(ULONG *)buffer;
        return rig_complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_RIG_READ:
        if (out < sizeof(RIG_RECORD)) return rig_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeAcquireSpinLock(&RigLock, &irql);
        RtlCopyMemory(buffer, &RigRecord, sizeof(RIG_RECORD));
        /* Reading clears the record, so each read returns only the requests since the previous
           read and Lost starts again at zero. */
        RtlZeroMemory(&RigRecord, sizeof(RIG_RECORD));
        KeReleaseSpinLock(&RigLock, irql);
        return rig_complete(irp, STATUS_SUCCESS, sizeof(RIG_RECORD));
    default:
        return rig_complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS rig_dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    switch (rig_kind(device)) {
    case RigFdo:
        return rig_fdo_dispatch(device, irp);
    case RigPdo:
        return rig_pdo_dispatch(irp);
    default:
        return rig_control_dispatch(irp);
    }
}

/* Creates the bus FDO on the root device and, at the same time, the child PDO it later reports. */
static NTSTATUS rig_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT root)
{
    RIG_EXTENSION *ext;
    PDEVICE_OBJECT fdo, child;
    NTSTATUS status;

    /* Only one bus FDO exists; a second root device is refused. */
    if (RigBusFdo != NULL) return STATUS_DEVICE_ALREADY_ATTACHED;
    status = IoCreateDevice(driver, sizeof(RIG_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateDevice(driver, sizeof(RIG_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE,
                            &child);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    ext = child->DeviceExtension;
    ext->Kind = RigPdo;
    ext->Lower = NULL;
    /* Power-pageable objects receive their power requests at PASSIVE_LEVEL. */
    child->Flags |= DO_POWER_PAGABLE;
    child->Flags &= ~DO_DEVICE_INITIALIZING;

    ext = fdo->DeviceExtension;
    ext->Kind = RigFdo;
    ext->Lower = IoAttachDeviceToDeviceStack(fdo, root);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    /* The globals are set only once both objects are fully set up. */
    RigChild = child;
    RigBusFdo = fdo;
    return STATUS_SUCCESS;
}

static void rig_unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;

    (void)driver;
    RtlInitUnicodeString(&link, RIG_LINK_NAME);
    IoDeleteSymbolicLink(&link);
}

NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    UNICODE_STRING name, link;
    PDEVICE_OBJECT control;
    RIG_EXTENSION *ext;
    NTSTATUS status;
    int major;

    (void)path;
    KeInitializeSpinLock(&RigLock);
    /* Every major function, IRP_MJ_MAXIMUM_FUNCTION included, goes to the one dispatch routine. */
    for (major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        driver->MajorFunction[major] = rig_dispatch;
    driver->DriverExtension->AddDevice = rig_add_device;
    driver->DriverUnload = rig_unload;

    RtlInitUnicodeString(&name, RIG_DEVICE_NAME);
    status = IoCreateDevice(driver, sizeof(RIG_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &control);
    if (!NT_SUCCESS(status)) return status;
    ext = control->DeviceExtension;
    ext->Kind = RigControl;
    ext->Lower = NULL;
    /* Buffered I/O is what lets rig_control_dispatch find control data in SystemBuffer. */
    control->Flags |= DO_BUFFERED_IO;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    RtlInitUnicodeString(&link, RIG_LINK_NAME);
    status = IoCreateSymbolicLink(&link, &name);
    /* Without the link the control device is deleted and the failing status is returned, so the
       driver does not load. */
    if (!NT_SUCCESS(status)) IoDeleteDevice(control);
    return status;
}
