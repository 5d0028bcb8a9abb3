// DriverEntry, AddDevice and Unload.
#include "driver_fixture.h"

#include <regex>

namespace {

// The service key path given to DriverEntry, the same one LoadedDriverTest uses.
const std::u16string kRegistryPath =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelvo_x64";

bool IsSignalled(KEVENT& event) { return KeReadStateEvent(&event) != 0; }

using DriverEntryTest = ModelTest;

// Only PnP, power and system control get the driver's dispatch routines; every other major
// function keeps the model's default.
TEST_F(DriverEntryTest, RegistersEntryPointsAndCopiesRegistryPath)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(STATUS_SUCCESS, kmodel::LoadDriver(DriverEntry, kRegistryPath, &driver));

    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        PDRIVER_DISPATCH expected = kmodel::DefaultDispatch();
        if (major == IRP_MJ_PNP) expected = Kelvo_x64PnpDispatch;
        if (major == IRP_MJ_POWER) expected = Kelvo_x64PowerDispatch;
        if (major == IRP_MJ_SYSTEM_CONTROL) expected = Kelvo_x64SystemControlDispatch;
        EXPECT_EQ(expected, driver->MajorFunction[major]) << "major function " << major;
    }
    EXPECT_EQ(Kelvo_x64AddDevice, driver->DriverExtension->AddDevice);
    EXPECT_EQ(Kelvo_x64Unload, driver->DriverUnload);
    EXPECT_EQ(nullptr, driver->DriverStartIo);
    EXPECT_EQ(nullptr, driver->FastIoDispatch);

    // The copy: same characters, NUL-terminated, in a block of Length + 2
    // bytes of paged pool under "Kelv".
    const USHORT length = static_cast<USHORT>(kRegistryPath.size() * 2);
    // The path has 61 characters, so Length is 122 bytes and MaximumLength 124, room for the NUL;
    // the pool block has the same 124 bytes.
    EXPECT_EQ(length, SavedRegistryPath.Length);
    EXPECT_EQ(length + 2, SavedRegistryPath.MaximumLength);
    ASSERT_NE(nullptr, SavedRegistryPath.Buffer);
    // Building the string from the bare pointer reads up to the NUL, so this also checks that the
    // copy is terminated.
    EXPECT_EQ(kRegistryPath, std::u16string(SavedRegistryPath.Buffer));
    std::vector<kmodel::PoolBlock> pool = kmodel::LivePoolBlocks();
    // DriverEntry allocates nothing but the copy.
    ASSERT_EQ(1u, pool.size());
    EXPECT_EQ(SavedRegistryPath.Buffer, pool[0].address);
    EXPECT_EQ(PagedPool, pool[0].type);
    EXPECT_EQ(size_t(length) + 2, pool[0].size);
    EXPECT_EQ("Kelv", kmodel::TagText(pool[0].tag));

    std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
    if (kTraceFlavour) {
        ASSERT_EQ(3u, lines.size());
        // Build time first, then build date, as the compiler writes them.
        EXPECT_TRUE(std::regex_match(
            lines[1].text,
            std::regex("Compiled at \\d\\d:\\d\\d:\\d\\d on [A-Z][a-z]{2} [ 1-3]\\d \\d{4}")))
            << lines[1].text;
        ExpectTrace({{DBG_TRACE, "DriverEntry++"},
                     {DBG_VERBOSE, lines[1].text},
                     {DBG_TRACE, "DriverEntry--. STATUS 0"}});
    } else {
        ExpectTrace({});
    }

    // Only the unload lines are checked after this.
    kmodel::ClearTrace();
    kmodel::UnloadDriver(driver);
    EXPECT_TRUE(kmodel::LivePoolBlocks().empty());
    // Unload frees the copy and sets its pointer to null.
    EXPECT_EQ(nullptr, SavedRegistryPath.Buffer);
    ExpectTrace({{DBG_TRACE, "Kelvo_x64Unload++"}, {DBG_TRACE, "Kelvo_x64Unload--"}});
}

TEST_F(DriverEntryTest, FailsWithoutPoolAndRegistersNothing)
{
    // With pool allocation failing, DriverEntry returns before it registers any routine: the
    // dispatch table keeps its defaults and AddDevice and Unload stay null.
    kmodel::FailPoolAllocations(1);
    PDRIVER_OBJECT driver;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              kmodel::LoadDriver(DriverEntry, kRegistryPath, &driver));

    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        EXPECT_EQ(kmodel::DefaultDispatch(), driver->MajorFunction[major]) << major;
    }
    EXPECT_EQ(nullptr, driver->DriverExtension->AddDevice);
    EXPECT_EQ(nullptr, driver->DriverUnload);
    EXPECT_TRUE(kmodel::LivePoolBlocks().empty());

    std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
    // The stamp is taken from the trace itself; when it is missing, "" makes the comparison fail
    // instead of reading past the end.
    std::string stamp = lines.size() > 1 ? lines[1].text : "";
    ExpectTrace({{DBG_TRACE, "DriverEntry++"},
                 {DBG_VERBOSE, stamp},
                 {DBG_ERROR, "DriverEntry: Failed to allocate memory for RegistryPath"}});
}

// The second unload finds Buffer null and frees nothing.
TEST_F(DriverEntryTest, UnloadWithoutRegistryPathCopyFreesNothing)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(STATUS_SUCCESS, kmodel::LoadDriver(DriverEntry, kRegistryPath, &driver));
    kmodel::UnloadDriver(driver);
    // A second unload finds the copy gone; freeing it again would be a
    // violation of the model's pool rules.
    kmodel::UnloadDriver(driver);
    EXPECT_TRUE(kmodel::LivePoolBlocks().empty());
}

using AddDeviceTest = LoadedDriverTest;

TEST_F(AddDeviceTest, BuildsTheDeviceRecordAndAttaches)
{
    kmodel::BusPdo pdo;
    kmodel::ClearTrace();
    ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, pdo.device()));
    std::vector<PDEVICE_OBJECT> devices = kmodel::LiveDevicesOf(driver_);
    ASSERT_EQ(1u, devices.size());
    PDEVICE_OBJECT fdo = devices[0];
    auto* ext = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);

    // The FDO is unnamed, of type FILE_DEVICE_UNKNOWN with secure open, not exclusive, with
    // DO_DEVICE_INITIALIZING cleared and neither buffered nor direct I/O set.
    kmodel::DeviceCreation creation = kmodel::CreationOf(fdo);
    EXPECT_EQ(sizeof(DEVICE_EXTENSION), creation.extensionSize);
    EXPECT_FALSE(creation.named);
    EXPECT_EQ(ULONG(FILE_DEVICE_UNKNOWN), creation.deviceType);
    EXPECT_EQ(ULONG(FILE_DEVICE_SECURE_OPEN), creation.characteristics);
    EXPECT_FALSE(creation.exclusive);
    EXPECT_EQ(0u, fdo->Flags & (DO_DEVICE_INITIALIZING | DO_BUFFERED_IO | DO_DIRECT_IO));

    EXPECT_EQ(pdo.device(), kmodel::AttachedBelow(fdo));
    EXPECT_EQ(fdo, pdo.device()->AttachedDevice);
    // Attaching makes the FDO's stack one deeper than the PDO's.
    EXPECT_EQ(2, fdo->StackSize);

    EXPECT_EQ(fdo, ext->Self);
    EXPECT_EQ(pdo.device(), ext->PhysicalDeviceObject);
    EXPECT_EQ(pdo.device(), ext->LowerDeviceObject);
    // OutstandingIo starts at 1, not 0, and RemoveEvent starts unsignalled.
    EXPECT_EQ(1, ext->OutstandingIo);
    EXPECT_EQ(NotificationEvent, ext->RemoveEvent.Header.Type);
    EXPECT_FALSE(IsSignalled(ext->RemoveEvent));
    EXPECT_EQ(fdo, ext->Queue.DeviceObject);
    EXPECT_EQ(NotificationEvent, ext->Queue.StopEvent.Header.Type);
    EXPECT_FALSE(IsSignalled(ext->Queue.StopEvent));
    // An empty list head points to itself in both directions.
    EXPECT_EQ(&ext->Queue.Head, ext->Queue.Head.Flink);
    EXPECT_EQ(&ext->Queue.Head, ext->Queue.Head.Blink);
    EXPECT_EQ(0u, ext->Queue.Lock);
    // The queue starts stalled (StallCount 1), with nothing busy, no abort status and no current
    // IRP.
    EXPECT_EQ(1, ext->Queue.StallCount);
    EXPECT_EQ(0, ext->Queue.BusyCount);
    EXPECT_EQ(0, ext->Queue.AbortStatus);
    EXPECT_EQ(nullptr, ext->Queue.CurrentIrp);
    EXPECT_EQ(NotStarted, ext->PnpState);
    EXPECT_EQ(NotStarted, ext->PreviousPnpState);
    EXPECT_EQ(PowerSystemWorking, ext->SysPowerState);
    EXPECT_EQ(PowerDeviceD3, ext->DevPowerState);
    // DeviceCaps is 64 bytes and all zero until it is filled in later.
    EXPECT_EQ(64u, sizeof(ext->DeviceCaps));
    const DEVICE_CAPABILITIES zero{};
    EXPECT_EQ(0, memcmp(&zero, &ext->DeviceCaps, sizeof(zero)));
    EXPECT_EQ(nullptr, ext->PendingSystemPowerIrp);
    EXPECT_EQ(nullptr, ext->PendingDevicePowerIrp);
    EXPECT_NE(nullptr, ext->PowerWorkItem);
    EXPECT_EQ(0u, ext->QueuesStalledForPower);

    // D3, not D0, is what the power manager hears.
    std::vector<kmodel::PowerStateReport> reports = kmodel::PowerStateReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(fdo, reports[0].device);
    EXPECT_EQ(DevicePowerState, reports[0].type);
    EXPECT_EQ(PowerDeviceD3, reports[0].state.DeviceState);

    ExpectTrace({{DBG_TRACE, "Kelvo_x64AddDevice++: PDO " + Ptr(pdo.device())},
                 {DBG_VERBOSE, "Kelvo_x64AddDevice: Created FDO " + Ptr(fdo)},
                 {DBG_TRACE, "Kelvo_x64AddDevice--. Kelvo_x64AddDevice--. STATUS 0"}});

    // No remove request here: the test takes the FDO apart itself so that the model finds no
    // device or work item left at the end.
    kmodel::RunAsDevice(fdo, [&] {
        IoDetachDevice(ext->LowerDeviceObject);
        IoFreeWorkItem(ext->PowerWorkItem);
        IoDeleteDevice(fdo);
    });
}

TEST_F(AddDeviceTest, PowerPagableFollowsThePdo)
{
    // Runs once with a plain PDO and once with a power-pageable one; the FDO must copy the PDO's
    // DO_POWER_PAGABLE bit either way.
    for (ULONG pdoFlags : {ULONG(0), ULONG(DO_POWER_PAGABLE)}) {
        SCOPED_TRACE(pdoFlags);
        kmodel::BusPdo pdo(pdoFlags);
        ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, pdo.device()));
        PDEVICE_OBJECT fdo = kmodel::LiveDevicesOf(driver_).at(0);
        EXPECT_EQ(pdoFlags, fdo->Flags & DO_POWER_PAGABLE);
        auto* ext = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
        kmodel::RunAsDevice(fdo, [&] {
            IoDetachDevice(ext->LowerDeviceObject);
            IoFreeWorkItem(ext->PowerWorkItem);
            IoDeleteDevice(fdo);
        });
    }
}

// Each failure leaves nothing behind: the model reports a device object left
// by a failed AddDevice at once, and a work item or pool block at the end.
struct AddDeviceFailure {
    const char* name;
    void (*inject)();
    NTSTATUS expected;
    const char* errorLine;  // nullptr: the line carries the status
    // Device objects the attempt created before failing: 0 when IoCreateDevice fails, 1 when a
    // later step fails.
    int devicesCreated;
};

// The error line carries the status in hex: STATUS_INSUFFICIENT_RESOURCES as c000009a and
// STATUS_UNSUCCESSFUL as c0000001; a failed attach is reported as STATUS_DEVICE_REMOVED.
const AddDeviceFailure kFailures[] = {
    {"create", [] { kmodel::FailNextCreateDevice(STATUS_INSUFFICIENT_RESOURCES); },
     STATUS_INSUFFICIENT_RESOURCES, "Kelvo_x64AddDevice--. IoCreateDevice STATUS c000009a", 0},
    {"create with another status", [] { kmodel::FailNextCreateDevice(STATUS_UNSUCCESSFUL); },
     STATUS_UNSUCCESSFUL, "Kelvo_x64AddDevice--. IoCreateDevice STATUS c0000001", 0},
    {"work item", [] { kmodel::FailNextWorkItemAllocation(); }, STATUS_INSUFFICIENT_RESOURCES,
     "Kelvo_x64AddDevice--. Failed to allocated PowerWorkItem", 1},
    {"attach", [] { kmodel::FailNextAttach(); }, STATUS_DEVICE_REMOVED,
     "Kelvo_x64AddDevice--. IoAttachDeviceToDeviceStack failed", 1},
};

TEST_F(AddDeviceTest, FailuresCleanUpAndReportTheirStatus)
{
    for (const AddDeviceFailure& f : kFailures) {
        SCOPED_TRACE(f.name);
        kmodel::BusPdo pdo;
        int createdBefore = kmodel::DevicesCreated();
        kmodel::ClearTrace();
        // The failure is injected after the trace is cleared so that only this attempt's lines are
        // compared.
        f.inject();

        EXPECT_EQ(f.expected, kmodel::CallAddDevice(driver_, pdo.device()));
        // Whatever was created is gone: no live FDO, nothing attached to the PDO, and no device
        // left on the driver's list.
        EXPECT_TRUE(kmodel::LiveDevicesOf(driver_).empty());
        EXPECT_EQ(f.devicesCreated, kmodel::DevicesCreated() - createdBefore);
        EXPECT_EQ(nullptr, pdo.device()->AttachedDevice);
        EXPECT_EQ(nullptr, driver_->DeviceObject);

        std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
        std::vector<ExpectedLine> expected = {
            {DBG_TRACE, "Kelvo_x64AddDevice++: PDO " + Ptr(pdo.device())}};
        // The verbose "Created FDO" line appears only when a device was created; its text holds
        // the FDO's pointer, so it is taken from the trace, and "?" fails the comparison when it
        // is missing.
        if (f.devicesCreated == 1) {
            expected.push_back({DBG_VERBOSE, lines.size() > 1 ? lines[1].text : "?"});
        }
        expected.push_back({DBG_ERROR, f.errorLine});
        ExpectTrace(expected);
    }
}

// Two PDOs give two FDOs, each attached to its own PDO and each with its own extension.
TEST_F(AddDeviceTest, EachExpanderGetsItsOwnDevice)
{
    kmodel::BusPdo first, second;
    ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, first.device()));
    ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, second.device()));
    std::vector<PDEVICE_OBJECT> devices = kmodel::LiveDevicesOf(driver_);
    ASSERT_EQ(2u, devices.size());
    for (PDEVICE_OBJECT fdo : devices) {
        auto* ext = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
        EXPECT_EQ(fdo, ext->Self);
        EXPECT_EQ(ext->PhysicalDeviceObject, ext->LowerDeviceObject);
        EXPECT_EQ(fdo, ext->PhysicalDeviceObject->AttachedDevice);
        kmodel::RunAsDevice(fdo, [&] {
            IoDetachDevice(ext->LowerDeviceObject);
            IoFreeWorkItem(ext->PowerWorkItem);
            IoDeleteDevice(fdo);
        });
    }
}

}  // namespace
