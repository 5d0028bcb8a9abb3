/*
 * Implements the kernel-model fixtures and the trace check declared in driver_fixture.h. Each
 * fixture's SetUp calls its base's SetUp first and its TearDown calls its base's TearDown last, so
 * the model is reset before the driver loads and checked for leftovers only after the device is
 * removed and the driver unloaded. DeviceTest clears the trace once AddDevice has run, so
 * ExpectTrace in a device test sees only what the test itself caused.
 */
#include "driver_fixture.h"

// Any driver level other than error, warning and trace is written at the info level.
ULONG DebuggerLevel(ULONG driverLevel)
{
    switch (driverLevel) {
    case DBG_ERROR: return DPFLTR_ERROR_LEVEL;
    case DBG_WARN: return DPFLTR_WARNING_LEVEL;
    case DBG_TRACE: return DPFLTR_TRACE_LEVEL;
    default: return DPFLTR_INFO_LEVEL;
    }
}

void ExpectTrace(const std::vector<ExpectedLine>& expected)
{
    std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
    // The message, which reads lines[0], is built only when the expectation fails, so lines is
    // never empty there.
    if (!kTraceFlavour) {
        EXPECT_TRUE(lines.empty()) << "the release flavour wrote " << lines.size()
                                   << " trace line(s), first: " << lines[0].text;
        return;
    }
    std::string actualText, expectedText;
    // Both sides are rendered as "level text" lines and compared as one string, so a mismatch
    // shows the whole trace.
    for (const auto& l : lines) {
        actualText += std::to_string(l.level) + " " + l.text + "\n";
        EXPECT_EQ(l.componentId, ULONG(DPFLTR_IHVDRIVER_ID)) << l.text;
        EXPECT_TRUE(l.endsLine) << "trace line without line feed: " << l.text;
    }
    for (const auto& e : expected) {
        expectedText += std::to_string(DebuggerLevel(e.level)) + " " + e.text + "\n";
    }
    EXPECT_EQ(expectedText, actualText);
}

std::string Ptr(const void* p) { return kmodel::PointerText(p); }

void ModelTest::SetUp()
{
    kmodel::Reset();
    // Each broken rule becomes a non-fatal failure, so the test goes on and reports every one.
    kmodel::SetViolationHandler([](const kmodel::Violation& v) {
        ADD_FAILURE() << "kernel model: rule " << v.rule << " broken: " << v.message;
    });
}

void ModelTest::TearDown()
{
    // CheckClean runs before Reset, while any leftovers are still there to be reported.
    kmodel::CheckClean();
    kmodel::Reset();
    kmodel::SetViolationHandler(nullptr);
}

void LoadedDriverTest::SetUp()
{
    ModelTest::SetUp();
    NTSTATUS status = kmodel::LoadDriver(
        DriverEntry, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelvo_x64",
        &driver_);
    ASSERT_EQ(STATUS_SUCCESS, status);
}

void LoadedDriverTest::TearDown()
{
    // Skipped when loading failed or when the test unloaded the driver itself and set unloaded_.
    if (driver_ != nullptr && !unloaded_) kmodel::UnloadDriver(driver_);
    ModelTest::TearDown();
}

void DeviceTest::SetUp()
{
    LoadedDriverTest::SetUp();
    pdo_ = std::make_unique<kmodel::BusPdo>(PdoFlags());
    // The filter is attached to the PDO before AddDevice runs, so the FDO ends up above it.
    if (WithLowerFilter()) filter_ = std::make_unique<kmodel::LowerFilter>(pdo_->device());
    ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, pdo_->device()));
    std::vector<PDEVICE_OBJECT> devices = kmodel::LiveDevicesOf(driver_);
    ASSERT_EQ(1u, devices.size());
    fdo_ = devices[0];
    ext_ = static_cast<PDEVICE_EXTENSION>(fdo_->DeviceExtension);
    // Drops AddDevice's trace lines, which each test would otherwise have to expect.
    kmodel::ClearTrace();
}

void DeviceTest::TearDown()
{
    // Completions still on their way finish before the remove request is sent.
    if (pdo_) pdo_->WaitForLaterCompletions();
    if (fdo_ != nullptr && !kmodel::IsDeleted(fdo_)) RemoveDevice();
    LoadedDriverTest::TearDown();
}

PIRP DeviceTest::NewIrp(UCHAR major, UCHAR minor)
{
    return kmodel::NewIrp(fdo_->StackSize, major, minor);
}

NTSTATUS DeviceTest::Send(PIRP irp) { return kmodel::SendIrp(fdo_, irp); }

void DeviceTest::RemoveDevice()
{
    // Whatever the test set up for its own requests, the bus driver lets the
    // remove request through without looking at it.
    pdo_->OnRequest(nullptr);
    if (filter_) filter_->SetAnswer(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, kmodel::FilterAnswer::Pass());
    pdo_->SetAnswer(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, kmodel::PdoAnswer::Complete(STATUS_SUCCESS));
    PIRP irp = NewIrp(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, Send(irp));
    EXPECT_TRUE(kmodel::IsDeleted(fdo_)) << "IRP_MN_REMOVE_DEVICE left the FDO in place";
    // When the remove left the FDO, it is taken apart by hand so that the model's leftover check
    // at the end does not report it as well.
    if (!kmodel::IsDeleted(fdo_)) DismantleDevice();
}

void DeviceTest::DismantleDevice()
{
    // Runs the three calls as the FDO, detaching before the device is deleted.
    kmodel::RunAsDevice(fdo_, [this] {
        IoDetachDevice(ext_->LowerDeviceObject);
        IoFreeWorkItem(ext_->PowerWorkItem);
        IoDeleteDevice(fdo_);
    });
}
