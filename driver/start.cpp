// Device start of the Kelvo_x64 expander driver: the capabilities query
// through the device stack and the report of the assigned hardware
// resources. The driver claims none of them: it maps no memory, reads no
// port and connects no interrupt.
#include "Kelvo_x64.h"

// Kelvo_x64GetDeviceCapabilities
//   Reads the device capabilities into DeviceCaps with an
//   IRP_MN_QUERY_CAPABILITIES request sent to the top of the FDO's stack, so
//   that every driver of the stack, this one included, sees it on its way
//   down. The record starts as an empty version-1 record of 64 bytes with
//   Address and UINumber unknown (0xFFFFFFFF).
//   DeviceExtension: the device being started.
//   Returns the status the stack completed the query with, or
//   STATUS_INSUFFICIENT_RESOURCES when no IRP could be built. The I/O manager
//   frees the IRP when it completes; the reference on the stack top is
//   dropped in every case.
//   IRQL: PASSIVE_LEVEL (waits).
extern "C" NTSTATUS Kelvo_x64GetDeviceCapabilities(PDEVICE_EXTENSION DeviceExtension)
{
    PDEVICE_CAPABILITIES capabilities = &DeviceExtension->DeviceCaps;
    PDEVICE_OBJECT stackTop;
    IO_STATUS_BLOCK ioStatus;
    KEVENT event;
    PIRP irp;
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64GetDeviceCapabilities++");

    RtlZeroMemory(capabilities, sizeof(DEVICE_CAPABILITIES));
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;

    stackTop = IoGetAttachedDeviceReference(DeviceExtension->Self);

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, stackTop, NULL, 0, NULL, &event, &ioStatus);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        next->Parameters.DeviceCapabilities.Capabilities = capabilities;
        // A PnP request starts out as not supported until a driver handles it.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

        status = IoCallDriver(stackTop, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = ioStatus.Status;
        }
    }

    ObDereferenceObject(stackTop);

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64GetDeviceCapabilities--. STATUS %x",
                        status);
    return status;
}

// Kelvo_x64StartDevice
//   Writes the hardware resources assigned at start to the trace: the
//   partial descriptors of the first full descriptor of the raw and the
//   translated list, side by side, as many as the raw list counts. Nothing
//   is written when either list is missing.
//   DeviceExtension: the device being started. Irp: the start request, held
//   by the caller at the driver's own stack location; not completed here.
//   Returns STATUS_SUCCESS.
//   IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS Kelvo_x64StartDevice(PDEVICE_EXTENSION DeviceExtension, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
    PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;

    UNREFERENCED_PARAMETER(DeviceExtension);

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64StartDevice++. IRP %p", Irp);

    if (raw != NULL && translated != NULL) {
        PCM_PARTIAL_RESOURCE_LIST rawList = &raw->List[0].PartialResourceList;
        PCM_PARTIAL_RESOURCE_LIST translatedList = &translated->List[0].PartialResourceList;
        ULONG i;

        for (i = 0; i < rawList->Count; i++) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR rawDescriptor = &rawList->PartialDescriptors[i];
            PCM_PARTIAL_RESOURCE_DESCRIPTOR translatedDescriptor =
                &translatedList->PartialDescriptors[i];

            switch (rawDescriptor->Type) {
            case CmResourceTypePort:
                Kelvo_x64DebugPrint(DBG_PNP, DBG_VERBOSE, "Resource Type Port");
                Kelvo_x64DebugPrint(DBG_PNP, DBG_VERBOSE, "Port.Start %I64x",
                                    (ULONGLONG)rawDescriptor->u.Port.Start.QuadPart);
                Kelvo_x64DebugPrint(DBG_PNP, DBG_VERBOSE, "Port.Length %x",
                                    rawDescriptor->u.Port.Length);
                break;
            case CmResourceTypeInterrupt:
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Resource Type Interrupt");
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Interrupt.Level %x",
                                    translatedDescriptor->u.Interrupt.Level);
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Interrupt.Vector %x",
                                    translatedDescriptor->u.Interrupt.Vector);
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Interrupt.Affinity %x\n",
                                    (ULONG)translatedDescriptor->u.Interrupt.Affinity);
                break;
            case CmResourceTypeMemory:
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Resource Type Memory");
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Memory.Start %I64x",
                                    (ULONGLONG)rawDescriptor->u.Memory.Start.QuadPart);
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Memory.Length %x",
                                    rawDescriptor->u.Memory.Length);
                break;
            default:
                Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Unknown Resource Type %x",
                                    translatedDescriptor->Type);
                break;
            }
        }
    }

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64StartDevice--. IRP %p STATUS %x", Irp,
                        STATUS_SUCCESS);
    return STATUS_SUCCESS;
}
