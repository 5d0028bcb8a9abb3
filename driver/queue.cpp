// Outstanding-request count, request queue and system-control pass-through.
//
// The driver itself never puts an IRP on the queue, so in practice the queue
// stays empty; the stall count still moves exactly as the PnP and power paths
// call these routines. Queued IRPs would carry a cancel routine, and whoever
// swaps that routine for NULL first owns the IRP.
#include "Kelvo_x64.h"

// Kelvo_x64IoDecrement
//   Counts a request out. When the count reaches 0 (only after removal has
//   given up the device's own count) RemoveEvent is set; it is never cleared.
//   DeviceExtension: the device. Returns nothing.
//   IRQL: <= DISPATCH_LEVEL (also called from completion routines).
extern "C" VOID Kelvo_x64IoDecrement(PDEVICE_EXTENSION DeviceExtension)
{
    LONG result = InterlockedDecrement(&DeviceExtension->OutstandingIo);
    if (result == 0) {
        KeSetEvent(&DeviceExtension->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Kelvo_x64StallQueues
//   Adds one stall to the queue and, if a request is being processed
//   (BusyCount not 0), waits until StopEvent is set.
//   DeviceExtension: the device. Returns nothing. May block.
//   IRQL: < DISPATCH_LEVEL.
extern "C" VOID Kelvo_x64StallQueues(PDEVICE_EXTENSION DeviceExtension)
{
    PREQUEST_QUEUE queue = &DeviceExtension->Queue;
    KIRQL oldIrql;
    BOOLEAN busy;

    Kelvo_x64DebugPrint(DBG_QUEUE, DBG_TRACE, "Kelvo_x64StallQueues++");

    oldIrql = KeAcquireSpinLockRaiseToDpc(&queue->Lock);
    queue->StallCount++;
    KeReleaseSpinLock(&queue->Lock, oldIrql);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&queue->Lock);
    KeClearEvent(&queue->StopEvent);
    busy = (queue->BusyCount != 0);
    KeReleaseSpinLock(&queue->Lock, oldIrql);

    if (busy) {
        KeWaitForSingleObject(&queue->StopEvent, Executive, KernelMode, FALSE, NULL);
    }

    Kelvo_x64DebugPrint(DBG_QUEUE, DBG_TRACE, "Kelvo_x64StallQueues--");
}

// Kelvo_x64RestartQueues
//   Removes one stall. The restart that lifts the last stall (the count still
//   reads 1) first replays every queued IRP through the dispatch table of the
//   queue's device, releasing the lock around each call. An IRP whose cancel
//   routine is already NULL belongs to the cancel path: it is unlinked, its
//   entry pointed at itself, and left alone.
//   DeviceExtension: the device. Returns nothing.
//   IRQL: < DISPATCH_LEVEL.
extern "C" VOID Kelvo_x64RestartQueues(PDEVICE_EXTENSION DeviceExtension)
{
    PREQUEST_QUEUE queue = &DeviceExtension->Queue;
    KIRQL oldIrql;

    Kelvo_x64DebugPrint(DBG_QUEUE, DBG_TRACE, "Kelvo_x64RestartQueues++");
    oldIrql = KeAcquireSpinLockRaiseToDpc(&queue->Lock);

    while (queue->StallCount == 1 && !IsListEmpty(&queue->Head)) {
        PLIST_ENTRY entry = RemoveHeadList(&queue->Head);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);

        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            // The cancel routine owns this IRP; keep its own unlink harmless.
            InitializeListHead(entry);
            continue;
        }

        queue->CurrentIrp = irp;
        KeReleaseSpinLock(&queue->Lock, oldIrql);

        PDEVICE_OBJECT deviceObject = queue->DeviceObject;
        UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        deviceObject->DriverObject->MajorFunction[major](deviceObject, irp);

        oldIrql = KeAcquireSpinLockRaiseToDpc(&queue->Lock);
    }

    queue->StallCount--;
    KeReleaseSpinLock(&queue->Lock, oldIrql);
    Kelvo_x64DebugPrint(DBG_QUEUE, DBG_TRACE, "Kelvo_x64RestartQueues--");
}

// Kelvo_x64AbortQueue
//   Takes every cancellable IRP off the queue under the lock, then completes
//   them in list order with STATUS_CANCELLED once the lock is released. IRPs
//   whose cancel routine is already NULL stay on the list for the cancel path.
//   The stall count is not changed.
//   Queue: the device's queue. Returns nothing.
//   IRQL: < DISPATCH_LEVEL.
extern "C" VOID Kelvo_x64AbortQueue(PREQUEST_QUEUE Queue)
{
    LIST_ENTRY aborted;
    KIRQL oldIrql;

    InitializeListHead(&aborted);

    oldIrql = KeAcquireSpinLockRaiseToDpc(&Queue->Lock);
    PLIST_ENTRY entry = Queue->Head.Flink;
    while (entry != &Queue->Head) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            InsertTailList(&aborted, entry);
        }
        entry = next;
    }
    KeReleaseSpinLock(&Queue->Lock, oldIrql);

    while (!IsListEmpty(&aborted)) {
        entry = RemoveHeadList(&aborted);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Kelvo_x64SystemControlDispatch
//   Passes every system-control (WMI) request down the stack untouched; the
//   driver registers no WMI data of its own. After removal the request is
//   failed with STATUS_DELETE_PENDING.
//   DeviceObject: the FDO. Irp: the request.
//   Returns the lower driver's status, or STATUS_DELETE_PENDING.
//   IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS Kelvo_x64SystemControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_WMI, DBG_TRACE, "Kelvo_x64SystemControlDispatch++. IRP %p", Irp);
    Kelvo_x64IoIncrement(deviceExtension);

    if (deviceExtension->PnpState == Removed) {
        Kelvo_x64IoDecrement(deviceExtension);
        status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        Kelvo_x64DebugPrint(DBG_WMI, DBG_WARN,
                            "Kelvo_x64SystemControlDispatch--. IRP %p, STATUS %x", Irp, status);
        return status;
    }

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(deviceExtension->LowerDeviceObject, Irp);
    Kelvo_x64IoDecrement(deviceExtension);

    Kelvo_x64DebugPrint(DBG_WMI, DBG_TRACE,
                        "Kelvo_x64SystemControlDispatch--. IRP %p, STATUS %x", Irp, status);
    return status;
}
