// Plug and Play dispatch of the Kelvo_x64 expander driver.
#include "Kelvo_x64.h"

// Kelvo_x64PnpDispatch
//   Handles IRP_MJ_PNP requests. The device keeps no PnP state of its own
//   yet: every request is counted in, passed to the lower driver with the
//   driver's own stack location skipped, and counted out; its completion is
//   the lower driver's business.
//   DeviceObject: the FDO. Irp: the request.
//   Returns the lower driver's status.
//   IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS Kelvo_x64PnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64PnpDispatch++. IRP %p", Irp);
    Kelvo_x64IoIncrement(deviceExtension);

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(deviceExtension->LowerDeviceObject, Irp);
    Kelvo_x64IoDecrement(deviceExtension);

    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Kelvo_x64PnpDispatch--. IRP %p STATUS %x", Irp,
                        status);
    return status;
}
