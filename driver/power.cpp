// Power dispatch of the Kelvo_x64 expander driver.
#include "Kelvo_x64.h"

// Kelvo_x64PowerDispatch
//   Handles IRP_MJ_POWER requests. The device has no power policy of its own
//   yet: every request is counted in, released to the power manager with
//   PoStartNextPowerIrp, passed to the lower driver with the driver's own
//   stack location skipped, and counted out.
//   DeviceObject: the FDO. Irp: the request.
//   Returns the lower driver's status.
//   IRQL: <= DISPATCH_LEVEL (PASSIVE_LEVEL when the FDO is DO_POWER_PAGABLE).
extern "C" NTSTATUS Kelvo_x64PowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION deviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status;

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerDispatch++. IRP %p", Irp);
    Kelvo_x64IoIncrement(deviceExtension);

    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(deviceExtension->LowerDeviceObject, Irp);
    Kelvo_x64IoDecrement(deviceExtension);

    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "Kelvo_x64PowerDispatch--. IRP %p STATUS %x", Irp,
                        status);
    return status;
}
