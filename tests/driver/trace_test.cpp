// The trace routine: filters of the trace flavour, and silence of the
// release flavour.
#include "driver_fixture.h"

namespace {

using TraceTest = ModelTest;

#if KELVO_TRACE

// Restores the filters after each test.
class TraceFilterTest : public ModelTest {
protected:
    // Resets the filters to all components (0xFFFFFFFF) and the most detailed level, so later
    // tests see every line whatever this one set.
    void TearDown() override
    {
        Kelvo_x64DebugComponents = 0xFFFFFFFF;
        Kelvo_x64DebugLevel = DBG_VERBOSE;
        ModelTest::TearDown();
    }
};

// Other tests rely on these defaults, so they are checked on their own.
TEST_F(TraceFilterTest, EverythingPassesByDefault)
{
    EXPECT_EQ(0xFFFFFFFFu, Kelvo_x64DebugComponents);
    EXPECT_EQ(ULONG(DBG_VERBOSE), Kelvo_x64DebugLevel);
}

TEST_F(TraceFilterTest, ComponentAndLevelFiltersSelectLines)
{
    struct Case {
        ULONG components;
        ULONG level;
        std::vector<std::string> expected;
    };
    // A line passes when its component bit is in the mask and its level is at or below the filter
    // level: at DBG_WARN "init error" and "pnp warn" pass while "wmi trace" and "init verbose"
    // don't; a zero mask silences everything.
    const Case cases[] = {
        {0xFFFFFFFF, DBG_VERBOSE, {"init verbose", "init error", "wmi trace", "pnp warn"}},
        {DBG_WMI | DBG_PNP, DBG_VERBOSE, {"wmi trace", "pnp warn"}},
        {0xFFFFFFFF, DBG_WARN, {"init error", "pnp warn"}},
        {DBG_INIT, DBG_ERROR, {"init error"}},
        {0, DBG_VERBOSE, {}},
    };
    for (const Case& c : cases) {
        Kelvo_x64DebugComponents = c.components;
        Kelvo_x64DebugLevel = c.level;
        kmodel::ClearTrace();
        Kelvo_x64DebugPrint(DBG_INIT, DBG_VERBOSE, "init verbose");
        Kelvo_x64DebugPrint(DBG_INIT, DBG_ERROR, "init error");
        Kelvo_x64DebugPrint(DBG_WMI, DBG_TRACE, "wmi trace");
        Kelvo_x64DebugPrint(DBG_PNP, DBG_WARN, "pnp warn");
        std::vector<std::string> texts;
        for (const auto& l : kmodel::TraceLines()) texts.push_back(l.text);
        EXPECT_EQ(c.expected, texts) << "components " << c.components << " level " << c.level;
    }
}

TEST_F(TraceFilterTest, FormatsArgumentsAndKeepsATrailingLineFeed)
{
    int object;
    // %I64x takes a 64-bit argument and %x prints lowercase hex, so 0x123456789ABC appears as
    // "123456789abc".
    Kelvo_x64DebugPrint(DBG_PNP, DBG_VERBOSE, "Port.Start %I64x", 0x123456789ABCull);
    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "IRP %p STATUS %x", &object, 0xC000000Eu);
    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, "Interrupt.Affinity %x\n", 3u);
    Kelvo_x64DebugPrint(DBG_POWER, DBG_TRACE, "state %s", "D3");
    std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("Port.Start 123456789abc", lines[0].text);
    EXPECT_EQ("IRP " + Ptr(&object) + " STATUS c000000e", lines[1].text);
    // The text's own line feed stays: the line ends in an empty one.
    EXPECT_EQ("Interrupt.Affinity 3\n", lines[2].text);
    EXPECT_EQ("state D3", lines[3].text);
}

// A 300-character format with no arguments must come out whole, not cut short.
TEST_F(TraceFilterTest, OverlongFormatsAreWrittenAsGiven)
{
    std::string text(300, 'x');
    Kelvo_x64DebugPrint(DBG_PNP, DBG_TRACE, text.c_str());
    std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(text, lines[0].text);
}

#else

// In the release flavour no line is traced even while the driver loads, adds a device, stalls and
// restarts its queues and unloads.
TEST_F(TraceTest, ReleaseFlavourWritesNothing)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(STATUS_SUCCESS, kmodel::LoadDriver(DriverEntry, u"\\REGISTRY\\X", &driver));
    kmodel::BusPdo pdo;
    ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver, pdo.device()));
    PDEVICE_OBJECT fdo = kmodel::LiveDevicesOf(driver).at(0);
    auto* ext = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
    // The device is taken down by hand, without a remove request, so only DriverEntry, AddDevice,
    // the two queue routines and unload run driver code.
    kmodel::RunAsDevice(fdo, [&] {
        Kelvo_x64StallQueues(ext);
        Kelvo_x64RestartQueues(ext);
        IoDetachDevice(ext->LowerDeviceObject);
        IoFreeWorkItem(ext->PowerWorkItem);
        IoDeleteDevice(fdo);
    });
    kmodel::UnloadDriver(driver);
    EXPECT_TRUE(kmodel::TraceLines().empty());
}

#endif

}  // namespace
