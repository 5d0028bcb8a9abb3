// Driver objects, device objects, device stacks and object references.
//
// A deleted device object whose last reference is gone is poisoned for
// AddressSanitizer, so a driver that still reads its extension is caught at
// the read; the memory itself is freed at Reset.
#include "internal.h"

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// ASan is detected through clang's __has_feature or GCC's __SANITIZE_ADDRESS__.
#define KMODEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KMODEL_ASAN 1
#endif
#ifdef KMODEL_ASAN
#include <sanitizer/asan_interface.h>
#define KMODEL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KMODEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without ASan the poison macros only evaluate their arguments.
#define KMODEL_POISON(p, n) ((void)(p), (void)(n))
#define KMODEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kmodel {
namespace internal {
namespace {

// The object size is rounded up to a multiple of 16, so the extension placed after it keeps
// calloc's alignment. For example, 0x151 becomes 0x160 and 0x150 stays 0x150.
constexpr size_t kObjectSize = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);

// The span poisoned and unpoisoned covers the object plus its extension.
size_t BlockSize(const DeviceState& d) { return kObjectSize + d.creation.extensionSize; }

// This is called both from IoDeleteDevice and when a reference is dropped, because either can come
// last. `freed` makes the poisoning happen once. The memory stays allocated, so its address is not
// reused before Reset.
void PoisonIfGone(DeviceState& d)
{
    if (d.deleted && d.references == 0 && !d.freed) {
        d.freed = true;
        KMODEL_POISON(d.device, BlockSize(d));
    }
}

// Default dispatch for every major function of a driver under test: the request is completed and
// returned with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Both objects are zeroed and linked to each other, and every MajorFunction slot is set to
// `dispatch`. They are freed in FreeDevicesAndDrivers.
PDRIVER_OBJECT NewDriverObject(PDRIVER_DISPATCH dispatch)
{
    auto* driver = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT)));
    auto* extension = static_cast<PDRIVER_EXTENSION>(std::calloc(1, sizeof(DRIVER_EXTENSION)));
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    for (auto& slot : driver->MajorFunction) slot = dispatch;
    return driver;
}

// The object and its extension share one zeroed block, with the extension at kObjectSize.
// DeviceExtension is null for a zero size. Size holds the unrounded total. StackSize stays 1 until
// the device is attached.
PDEVICE_OBJECT NewDeviceObject(PDRIVER_OBJECT driver, ULONG extensionSize)
{
    void* block = std::calloc(1, kObjectSize + extensionSize);
    auto* device = static_cast<PDEVICE_OBJECT>(block);
    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    device->DriverObject = driver;
    device->DeviceExtension = extensionSize ? static_cast<char*>(block) + kObjectSize : nullptr;
    device->StackSize = 1;
    return device;
}

}  // namespace

// Searches the drivers loaded through LoadDriver. It takes no lock itself.
bool IsDriverUnderTest(PDRIVER_OBJECT driver)
{
    for (PDRIVER_OBJECT d : M().drivers) {
        if (d == driver) return true;
    }
    return false;
}

// Only devices made by CreateModelDevice are model-owned; an unknown pointer yields false. It
// takes no lock itself.
bool IsModelDevice(PDEVICE_OBJECT device)
{
    auto it = M().devices.find(device);
    return it != M().devices.end() && it->second.modelOwned;
}

// State is read under the mutex, and violations are reported after it is released, so the handler
// runs without the lock. A false result tells the caller to skip its work.
bool CheckDeviceUsable(PDEVICE_OBJECT device, const char* operation)
{
    bool known, deleted = false;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        auto it = M().devices.find(device);
        known = it != M().devices.end();
        if (known) deleted = it->second.deleted;
    }
    if (!known) {
        ReportViolation("UnknownDeviceObject", "%s on %p, which is not a device object", operation,
                        static_cast<void*>(device));
        return false;
    }
    if (deleted) {
        ReportViolation("DeviceUsedAfterDelete", "%s on device object %p after IoDeleteDevice",
                        operation, static_cast<void*>(device));
        return false;
    }
    return true;
}

void ReferenceDevice(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    // at() throws std::out_of_range for an object the model does not know.
    M().devices.at(device).references++;
}

// An unknown object and a zero count both count as underflow and leave the count unchanged.
// Dropping the last reference of a deleted device poisons it.
void DereferenceDevice(PDEVICE_OBJECT device)
{
    bool underflow = false;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        auto it = M().devices.find(device);
        if (it != M().devices.end()) {
            if (it->second.references == 0) {
                underflow = true;
            } else {
                it->second.references--;
                PoisonIfGone(it->second);
            }
        } else {
            underflow = true;
        }
    }
    if (underflow) {
        ReportViolation("ReferenceUnderflow",
                        "ObDereferenceObject on %p without a reference to drop",
                        static_cast<void*>(device));
    }
}

// Every block, deleted or not, is unpoisoned before it is freed. Drivers under test and model
// drivers are freed together with their extensions.
void FreeDevicesAndDrivers()
{
    Model& m = M();
    for (auto& [device, state] : m.devices) {
        KMODEL_UNPOISON(device, BlockSize(state));
        std::free(device);
    }
    m.devices.clear();
    m.deviceOrder.clear();
    for (auto* list : {&m.drivers, &m.modelDrivers}) {
        for (PDRIVER_OBJECT driver : *list) {
            std::free(driver->DriverExtension);
            std::free(driver);
        }
        list->clear();
    }
}

}  // namespace internal

using namespace internal;

PDRIVER_DISPATCH DefaultDispatch() { return InvalidDeviceRequest; }

// The driver is registered before DriverEntry runs, so it is already known to be under test during
// the call.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& registryPath,
                    PDRIVER_OBJECT* driverObject)
{
    PDRIVER_OBJECT driver = NewDriverObject(InvalidDeviceRequest);
    driver->DriverInit = entry;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        M().drivers.push_back(driver);
    }
    *driverObject = driver;

    // The path lives only for the call, as the I/O manager's does.
    std::u16string path = registryPath;
    // Length is in bytes: for example, 10 characters give 20. MaximumLength equals Length, so the
    // buffer has no room for a terminator.
    UNICODE_STRING text;
    text.Buffer = path.data();
    text.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;

    ScopedIrql passive(PASSIVE_LEVEL);
    return CallDriverCode(nullptr, "DriverEntry", [&] { return entry(driver, &text); });
}

NTSTATUS CallAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo)
{
    PDRIVER_ADD_DEVICE addDevice = driverObject->DriverExtension->AddDevice;
    if (addDevice == nullptr) {
        ReportViolation("NoAddDevice", "the driver registered no AddDevice routine");
        return STATUS_NOT_SUPPORTED;
    }
    // Devices present before AddDevice are snapshotted. Any live device absent from the snapshot
    // afterwards is new. For example, before {A} and after {A,B} with a failure status reports B.
    std::vector<PDEVICE_OBJECT> before = LiveDevicesOf(driverObject);

    ScopedIrql passive(PASSIVE_LEVEL);
    NTSTATUS status = CallDriverCode(nullptr, "AddDevice",
                                     [&] { return addDevice(driverObject, pdo); });

    for (PDEVICE_OBJECT device : LiveDevicesOf(driverObject)) {
        bool isNew = true;
        for (PDEVICE_OBJECT old : before) isNew = isNew && old != device;
        if (!isNew) continue;
        if (!NT_SUCCESS(status)) {
            ReportViolation("AddDeviceFailureLeak",
                            "AddDevice failed with 0x%x but left device object %p behind",
                            static_cast<unsigned>(status), static_cast<void*>(device));
        } else if (device->Flags & DO_DEVICE_INITIALIZING) {
            ReportViolation("DeviceInitializing",
                            "AddDevice succeeded but DO_DEVICE_INITIALIZING is still set on %p",
                            static_cast<void*>(device));
        }
    }
    return status;
}

// Remaining devices are reported, but Unload is still called if the driver set it.
void UnloadDriver(PDRIVER_OBJECT driverObject)
{
    std::vector<PDEVICE_OBJECT> live = LiveDevicesOf(driverObject);
    if (!live.empty()) {
        ReportViolation("UnloadWithDevices", "driver unloaded while %zu device object(s) remain",
                        live.size());
    }
    if (driverObject->DriverUnload != nullptr) {
        ScopedIrql passive(PASSIVE_LEVEL);
        CallDriverCode(nullptr, "Unload", [&] { driverObject->DriverUnload(driverObject); });
    }
}

// One-shot: the next IoCreateDevice clears the flag, sets *DeviceObject to null and returns
// `status`.
void FailNextCreateDevice(NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    M().failNextCreate = true;
    M().failNextCreateStatus = status;
}

// One-shot: the next IoAttachDeviceToDeviceStack that passes its device checks returns nullptr.
void FailNextAttach()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    M().failNextAttach = true;
}

// Walks deviceOrder, so the result is in creation order. Deleted devices are left out.
std::vector<PDEVICE_OBJECT> LiveDevicesOf(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    std::vector<PDEVICE_OBJECT> live;
    for (PDEVICE_OBJECT device : M().deviceOrder) {
        const DeviceState& d = M().devices.at(device);
        if (d.driver == driverObject && !d.deleted) live.push_back(device);
    }
    return live;
}

// at() throws std::out_of_range for an unknown device; the same holds for IsDeleted and
// AttachedBelow.
DeviceCreation CreationOf(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    return M().devices.at(deviceObject).creation;
}

bool IsDeleted(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    return M().devices.at(deviceObject).deleted;
}

// Counts only successful IoCreateDevice calls; model devices are not included.
int DevicesCreated()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    return M().devicesCreated;
}

PDEVICE_OBJECT AttachedBelow(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    return M().devices.at(deviceObject).attachedTo;
}

// Model devices get their flags set directly and are marked modelOwned. Their drivers are kept
// apart from M().drivers, so they never count as drivers under test.
PDEVICE_OBJECT CreateModelDevice(PDRIVER_DISPATCH dispatch, ULONG flags, ULONG extensionSize)
{
    PDRIVER_OBJECT driver = NewDriverObject(dispatch);
    PDEVICE_OBJECT device = NewDeviceObject(driver, extensionSize);
    device->Flags = flags;
    driver->DeviceObject = device;
    std::lock_guard<std::mutex> lock(M().mutex);
    M().modelDrivers.push_back(driver);
    DeviceState& d = M().devices[device];
    d.device = device;
    d.driver = driver;
    d.modelOwned = true;
    d.creation.extensionSize = extensionSize;
    M().deviceOrder.push_back(device);
    return device;
}

}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

// Failure injection is checked before anything is allocated. The new device goes to the head of
// the driver's DeviceObject list. It starts with DO_DEVICE_INITIALIZING set, which CallAddDevice
// expects AddDevice to clear.
extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   PUNICODE_STRING DeviceName, ULONG DeviceType,
                                   ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        if (M().failNextCreate) {
            M().failNextCreate = false;
            *DeviceObject = nullptr;
            return M().failNextCreateStatus;
        }
    }
    PDEVICE_OBJECT device = NewDeviceObject(DriverObject, DeviceExtensionSize);
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        DeviceState& d = M().devices[device];
        d.device = device;
        d.driver = DriverObject;
        d.creation = DeviceCreation{DeviceExtensionSize, DeviceName != nullptr, DeviceType,
                                    DeviceCharacteristics, Exclusive != FALSE};
        M().deviceOrder.push_back(device);
        M().devicesCreated++;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Attachment violations are reported, but the device is still unlinked and marked deleted. It is
// poisoned only when no references remain.
extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    if (!CheckDeviceUsable(DeviceObject, "IoDeleteDevice")) return;
    if (DeviceObject->AttachedDevice != nullptr) {
        ReportViolation("DeleteAttachedDevice",
                        "IoDeleteDevice on %p while device %p is still attached above it",
                        static_cast<void*>(DeviceObject),
                        static_cast<void*>(DeviceObject->AttachedDevice));
    }
    PDEVICE_OBJECT below;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        below = M().devices.at(DeviceObject).attachedTo;
    }
    if (below != nullptr) {
        ReportViolation("DeleteAttachedDevice",
                        "IoDeleteDevice on %p while it is still attached to %p (detach first)",
                        static_cast<void*>(DeviceObject), static_cast<void*>(below));
    }
    // Unlink from the driver's list of device objects.
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walks pointers to the links, so removing the head needs no separate case.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice) {
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
            break;
        }
    }
    std::lock_guard<std::mutex> lock(M().mutex);
    DeviceState& d = M().devices.at(DeviceObject);
    d.deleted = true;
    PoisonIfGone(d);
}

// Attaches to the current top of the stack, not necessarily TargetDevice, and returns that top.
// StackSize becomes top's plus one: for example, a PDO with 1 gives 2. Injected failure applies
// only after both devices pass their checks.
extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                      PDEVICE_OBJECT TargetDevice)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
    if (!CheckDeviceUsable(SourceDevice, "IoAttachDeviceToDeviceStack (source)") ||
        !CheckDeviceUsable(TargetDevice, "IoAttachDeviceToDeviceStack (target)")) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        if (M().failNextAttach) {
            M().failNextAttach = false;
            return nullptr;
        }
    }
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    std::lock_guard<std::mutex> lock(M().mutex);
    M().devices.at(SourceDevice).attachedTo = top;
    return top;
}

// TargetDevice is the lower device. Only the links are cleared; the upper device's StackSize is
// left as it was.
extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");  // documented: PASSIVE_LEVEL
    if (!CheckDeviceUsable(TargetDevice, "IoDetachDevice")) return;
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr) {
        ReportViolation("DetachNotAttached", "IoDetachDevice on %p, which has nothing attached",
                        static_cast<void*>(TargetDevice));
        return;
    }
    TargetDevice->AttachedDevice = nullptr;
    std::lock_guard<std::mutex> lock(M().mutex);
    M().devices.at(above).attachedTo = nullptr;
}

// The device returned is the top of the stack, with a reference that the caller must drop through
// ObDereferenceObject.
extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");  // documented: <= DISPATCH_LEVEL
    if (!CheckDeviceUsable(DeviceObject, "IoGetAttachedDeviceReference")) return nullptr;
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    ReferenceDevice(top);
    return top;
}

// Every object is treated as a device object known to the model.
extern "C" VOID ObfReferenceObject(PVOID Object)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObject");  // documented: <= DISPATCH_LEVEL
    ReferenceDevice(static_cast<PDEVICE_OBJECT>(Object));
}

extern "C" VOID ObfDereferenceObject(PVOID Object)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");  // documented: <= DISPATCH_LEVEL
    DereferenceDevice(static_cast<PDEVICE_OBJECT>(Object));
}
