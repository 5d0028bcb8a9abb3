// Driver and device objects of the kernel model.
//
// A test loads a driver through its entry routine, as the I/O manager does,
// and calls its AddDevice for a PDO. Device objects are counted, attached
// into stacks and referenced as in the kernel; a deleted device object is
// freed once unreferenced, and any later use through the model is a
// violation.
#pragma once

#include "kernel.h"

#include <string>
#include <vector>

namespace kmodel {

// What IoCreateDevice was asked for.
struct DeviceCreation {
    ULONG extensionSize = 0;
    bool named = false;
    ULONG deviceType = 0;
    ULONG characteristics = 0;
    bool exclusive = false;
};

// Creates a driver object whose every dispatch slot holds the I/O manager's
// default (which fails the request with STATUS_INVALID_DEVICE_REQUEST),
// calls `entry` at PASSIVE_LEVEL with `registryPath` and returns its status.
// The driver object stays valid until Reset.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& registryPath,
                    PDRIVER_OBJECT* driverObject);

// The I/O manager's default dispatch routine, to compare dispatch slots with.
PDRIVER_DISPATCH DefaultDispatch();

// Calls the driver's AddDevice at PASSIVE_LEVEL for `pdo`, as the PnP
// manager does, and checks what a successful AddDevice must leave behind.
NTSTATUS CallAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo);

// Calls the driver's Unload routine, if it registered one, as the I/O
// manager does once every device object of the driver is gone.
void UnloadDriver(PDRIVER_OBJECT driverObject);

// Makes the next IoCreateDevice fail with `status`.
void FailNextCreateDevice(NTSTATUS status);
// Makes the next IoAttachDeviceToDeviceStack return NULL.
void FailNextAttach();

// Device objects of a driver that are not deleted, in creation order.
std::vector<PDEVICE_OBJECT> LiveDevicesOf(PDRIVER_OBJECT driverObject);
// The creation record of a device object, deleted or not.
DeviceCreation CreationOf(PDEVICE_OBJECT deviceObject);
// Whether IoDeleteDevice has been called for a device object.
bool IsDeleted(PDEVICE_OBJECT deviceObject);
// Number of device objects created by drivers under test so far.
int DevicesCreated();
// The device directly below `deviceObject` in its stack, or NULL.
PDEVICE_OBJECT AttachedBelow(PDEVICE_OBJECT deviceObject);

// Creates a device object owned by the model itself (a bus driver's PDO),
// served by `dispatch` for every major function.
PDEVICE_OBJECT CreateModelDevice(PDRIVER_DISPATCH dispatch, ULONG flags, ULONG extensionSize);

}  // namespace kmodel
