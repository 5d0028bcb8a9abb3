// Device start: the lower drivers start first, then the driver reports D0,
// reads the capabilities through the whole device stack (its own dispatch
// routine included), writes the assigned resources to the trace and lifts
// the queue's first stall. A start that fails anywhere leaves the PnP state
// and the stall as they were.
#include "pnp_fixture.h"

namespace {

using kmodel::PdoAnswer;
using kmodel::ResourceList;

// What the bus driver knows about the device.
DEVICE_CAPABILITIES BusCapabilities()
{
    // Zero-initialised, so every field not set below stays zero and the later memcmp checks
    // compare the whole record byte for byte; Size and Version are left zero here and are copied
    // from the record being filled.
    DEVICE_CAPABILITIES caps{};
    caps.DeviceD1 = 1;
    caps.SurpriseRemovalOK = 1;
    caps.Address = 3;
    caps.UINumber = 9;
    // Each system state from PowerSystemWorking up to, but not including, PowerSystemMaximum gets
    // an entry: the working state maps to D0 and every other state to D3.
    for (int s = PowerSystemWorking; s < PowerSystemMaximum; s++) {
        caps.DeviceState[s] = s == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    }
    caps.SystemWake = PowerSystemSleeping1;
    caps.DeviceWake = PowerDeviceD2;
    caps.D3Latency = 1000;
    return caps;
}

// A filter device attached above the FDO; it passes every request on to the
// device below it and notes the capabilities record as a query arrives.
PDEVICE_OBJECT g_filterBelow;
// g_filterSawCaps keeps a copy of the record as it reached the filter, before the FDO and PDO
// filled it; g_filterSawRecord keeps its address, so the test can check that the query carried the
// extension's own record.
std::vector<DEVICE_CAPABILITIES> g_filterSawCaps;
std::vector<PDEVICE_CAPABILITIES> g_filterSawRecord;

NTSTATUS FilterDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        // The query must arrive with IoStatus.Status still STATUS_NOT_SUPPORTED; this fails if the
        // driver set another status before sending it.
        EXPECT_EQ(STATUS_NOT_SUPPORTED, irp->IoStatus.Status);
        g_filterSawRecord.push_back(stack->Parameters.DeviceCapabilities.Capabilities);
        g_filterSawCaps.push_back(*stack->Parameters.DeviceCapabilities.Capabilities);
    }
    // Skipping hands the same stack location to the next driver, so the FDO sees exactly the
    // parameters the filter saw.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_filterBelow, irp);
}

class PnpStartTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        // The bus driver fills the capabilities record and sets the start
        // request's Information, which the driver must leave alone.
        pdo_->OnRequest([](const kmodel::PdoRequest& r) {
            // Only PnP requests are of interest; every other request reaching the PDO is left as
            // it is.
            if (r.major != IRP_MJ_PNP) return;
            if (r.minor == IRP_MN_QUERY_CAPABILITIES) {
                PDEVICE_CAPABILITIES caps = r.location.Parameters.DeviceCapabilities.Capabilities;
                DEVICE_CAPABILITIES bus = BusCapabilities();
                // The caller's Size and Version survive the overwrite, so the record keeps its
                // header (64 and 1 in the tests).
                bus.Size = caps->Size;
                bus.Version = caps->Version;
                *caps = bus;
            } else if (r.minor == IRP_MN_START_DEVICE) {
                // The start test expects 0x99 in the completed start request, so this value must
                // survive the driver's completion unchanged.
                r.irp->IoStatus.Information = 0x99;
            }
        });
    }

    // A start request carrying the given resource lists.
    PIRP NewStartIrp(PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated)
    {
        PIRP irp = NewPnpIrp(IRP_MN_START_DEVICE);
        // Both lists go into the first stack location; either may be null, which is how the
        // resource cases model a missing list.
        PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
        first->Parameters.StartDevice.AllocatedResources = raw;
        first->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
        return irp;
    }

    // The capabilities query that reached the PDO last (freed by now; only
    // its address is used).
    PIRP QueryIrp()
    {
        // Returns nullptr when no query reached the PDO; callers use the result only in cases
        // where a query was sent.
        const kmodel::PdoRequest* query = LastAtPdo(IRP_MN_QUERY_CAPABILITIES);
        return query ? query->irp : nullptr;
    }

    // The trace of a successful start.
    std::vector<ExpectedLine> StartTrace(PIRP start, const std::vector<ExpectedLine>& resources)
    {
        // The query's Entry and Exit lines sit between the GetDeviceCapabilities pair because the
        // query passes through the driver's own dispatch routine on its way down.
        PIRP query = QueryIrp();
        std::vector<ExpectedLine> lines = {
            Entry(start),
            {DBG_TRACE, "Kelvo_x64GetDeviceCapabilities++"},
            Entry(query),
            Exit(query, STATUS_SUCCESS),
            {DBG_TRACE, "Kelvo_x64GetDeviceCapabilities--. STATUS 0"},
            {DBG_TRACE, "Kelvo_x64StartDevice++. IRP " + Ptr(start)},
        };
        // Resource lines appear between StartDevice++ and StartDevice--, in the order of the
        // descriptors.
        lines.insert(lines.end(), resources.begin(), resources.end());
        std::vector<ExpectedLine> tail = {
            {DBG_TRACE, "Kelvo_x64StartDevice--. IRP " + Ptr(start) + " STATUS 0"},
            {DBG_TRACE, "Kelvo_x64RestartQueues++"},
            {DBG_TRACE, "Kelvo_x64RestartQueues--"},
            Exit(start, STATUS_SUCCESS),
        };
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    }
};

TEST_F(PnpStartTest, StartReadsTheCapabilitiesThroughTheWholeStack)
{
    // Something above the FDO: the query must start there.
    PDEVICE_OBJECT filter = kmodel::CreateModelDevice(FilterDispatch, 0, 0);
    // IoAttachDeviceToDeviceStack returns the device that was on top before the attach; the assert
    // checks that this was the FDO, so the filter sits directly above it.
    g_filterBelow = IoAttachDeviceToDeviceStack(filter, fdo_);
    ASSERT_EQ(fdo_, g_filterBelow);
    g_filterSawCaps.clear();
    g_filterSawRecord.clear();
    PIRP start = NewStartIrp(nullptr, nullptr);

    EXPECT_EQ(STATUS_SUCCESS, Send(start));

    // Lower drivers first: the PDO saw the start before the query.
    std::vector<kmodel::PdoRequest> requests = pdo_->Requests();
    // Exactly two requests, start before query, so the capabilities are read only after the lower
    // drivers have started.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(IRP_MN_START_DEVICE, requests[0].minor);
    EXPECT_EQ(IRP_MN_QUERY_CAPABILITIES, requests[1].minor);
    // The query still carried STATUS_NOT_SUPPORTED at the PDO, so neither the filter nor the FDO
    // changed its status on the way down.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, requests[1].ioStatus.Status);

    // The query went filter -> FDO -> PDO with the extension's record, which
    // started as an empty version-1 record with unknown address and number.
    ASSERT_EQ(1u, g_filterSawCaps.size());
    EXPECT_EQ(&ext_->DeviceCaps, g_filterSawRecord[0]);
    EXPECT_EQ(&ext_->DeviceCaps, requests[1].location.Parameters.DeviceCapabilities.Capabilities);
    // The record as the driver prepared it: all zero except Size 64, Version 1 and all-ones
    // Address and UINumber.
    DEVICE_CAPABILITIES fresh{};
    fresh.Size = 64;
    fresh.Version = 1;
    fresh.Address = 0xFFFFFFFF;
    fresh.UINumber = 0xFFFFFFFF;
    EXPECT_EQ(0, memcmp(&fresh, &g_filterSawCaps[0], sizeof(fresh)));

    DEVICE_CAPABILITIES expected = BusCapabilities();
    expected.Size = 64;
    expected.Version = 1;
    // After the PDO's fill the extension holds the bus values with the caller's header, showing
    // the query wrote into the extension's record and nothing changed it on the way back up.
    EXPECT_EQ(0, memcmp(&expected, &ext_->DeviceCaps, sizeof(expected)));

    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(start);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(STATUS_SUCCESS, outcome.status);
    EXPECT_EQ(0x99u, outcome.information) << "Information as the lower drivers set it";
    EXPECT_EQ(Started, ext_->PnpState);
    // StallCount 0 shows the start lifted the queue's stall; OutstandingIo back at 1 shows the
    // start's own accounting is balanced.
    EXPECT_EQ(0, ext_->Queue.StallCount);
    EXPECT_EQ(1, ext_->OutstandingIo);
    EXPECT_EQ(PowerDeviceD0, ext_->DevPowerState);
    // Both the extension's field and the state reported for the FDO must be D0.
    EXPECT_EQ(PowerDeviceD0, kmodel::ReportedDevicePowerState(fdo_));
    ExpectTrace(StartTrace(start, {}));

    IoDetachDevice(fdo_);  // the filter leaves before the device is removed
}

TEST_F(PnpStartTest, LowerDriversMayCompleteLater)
{
    // The start and the query each complete later; the query's completion comes at DISPATCH_LEVEL.
    pdo_->SetAnswer(IRP_MJ_PNP, IRP_MN_START_DEVICE, PdoAnswer::CompleteLater(STATUS_SUCCESS));
    pdo_->SetAnswer(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                    PdoAnswer::CompleteLater(STATUS_SUCCESS, DISPATCH_LEVEL));
    PIRP start = NewStartIrp(nullptr, nullptr);

    EXPECT_EQ(STATUS_SUCCESS, Send(start)) << "completed here, after the wait";

    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(start);
    EXPECT_TRUE(outcome.completed);
    // pendingReturned is false: the driver waited for the lower drivers and completed the start
    // itself rather than returning pending.
    EXPECT_FALSE(outcome.pendingReturned);
    EXPECT_EQ(Started, ext_->PnpState);
    EXPECT_EQ(0, ext_->Queue.StallCount);
    // The value 1000 comes from BusCapabilities, so the late-completed query still filled the
    // extension's record.
    EXPECT_EQ(1000u, ext_->DeviceCaps.D3Latency);
    ExpectTrace(StartTrace(start, {}));
}

TEST_F(PnpStartTest, AFailedStartLeavesStateAndStallAsTheyWere)
{
    struct Case {
        const char* name;
        int failingMinor;  // IRP_MN_START_DEVICE or IRP_MN_QUERY_CAPABILITIES; -1: no IRP
        PdoAnswer answer;
        NTSTATUS status;
        bool queried;     // the capabilities query reached the PDO
        bool reportedD0;  // D0 already set and reported
    };
    const Case cases[] = {
        {"lower drivers fail", IRP_MN_START_DEVICE, PdoAnswer::Complete(STATUS_UNSUCCESSFUL),
         STATUS_UNSUCCESSFUL, false, false},
        {"lower drivers fail later", IRP_MN_START_DEVICE,
         PdoAnswer::CompleteLater(STATUS_DEVICE_NOT_READY), STATUS_DEVICE_NOT_READY, false, false},
        {"capabilities query fails", IRP_MN_QUERY_CAPABILITIES,
         PdoAnswer::Complete(STATUS_DEVICE_NOT_READY), STATUS_DEVICE_NOT_READY, true, true},
        {"capabilities query fails later", IRP_MN_QUERY_CAPABILITIES,
         PdoAnswer::CompleteLater(STATUS_UNSUCCESSFUL, DISPATCH_LEVEL), STATUS_UNSUCCESSFUL, true,
         true},
        {"query IRP cannot be built", -1, PdoAnswer::Complete(STATUS_SUCCESS),
         STATUS_INSUFFICIENT_RESOURCES, false, true},
    };
    // Every case runs from both states a start may come from; state, stall count, power state and
    // both PDO answers are reset each time, so no earlier case's answer carries over.
    for (DEVICE_PNP_STATE from : {NotStarted, Stopped}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " from state " << from);
            ext_->PnpState = from;
            ext_->PreviousPnpState = Started;
            ext_->Queue.StallCount = 1;
            ext_->DevPowerState = PowerDeviceD3;
            pdo_->SetAnswer(IRP_MJ_PNP, IRP_MN_START_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS));
            pdo_->SetAnswer(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                            PdoAnswer::Complete(STATUS_SUCCESS));
            // With a negative failingMinor no answer is changed; instead the next pool allocation
            // fails, so the query IRP cannot be built and the start fails with
            // STATUS_INSUFFICIENT_RESOURCES after D0 was already reported.
            if (c.failingMinor >= 0) {
                pdo_->SetAnswer(IRP_MJ_PNP, static_cast<UCHAR>(c.failingMinor), c.answer);
            } else {
                kmodel::FailPoolAllocations(1);
            }
            // Baselines are taken before sending because PDO requests and power reports accumulate
            // across cases.
            size_t queries = pdo_->CountRequests(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
            size_t reports = kmodel::PowerStateReports().size();
            PIRP start = NewStartIrp(nullptr, nullptr);
            kmodel::ClearTrace();

            EXPECT_EQ(c.status, Send(start));
            // Lets any later completion finish, so the lower status has reached the start IRP
            // before it is checked.
            pdo_->WaitForLaterCompletions();

            kmodel::IrpOutcome outcome = kmodel::OutcomeOf(start);
            EXPECT_TRUE(outcome.completed);
            EXPECT_EQ(c.status, outcome.status);
            // A failed start records no transition: neither PnpState nor PreviousPnpState moves,
            // and the stall stays at 1.
            EXPECT_EQ(from, ext_->PnpState);
            EXPECT_EQ(Started, ext_->PreviousPnpState);
            EXPECT_EQ(1, ext_->Queue.StallCount);
            EXPECT_EQ(1, ext_->OutstandingIo);
            EXPECT_EQ(queries + (c.queried ? 1 : 0),
                      pdo_->CountRequests(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES));
            // Failures in the query or in building it leave D0 set and reported; only a failing
            // start below leaves D3 and adds no report.
            EXPECT_EQ(c.reportedD0 ? PowerDeviceD0 : PowerDeviceD3, ext_->DevPowerState);
            std::vector<kmodel::PowerStateReport> after = kmodel::PowerStateReports();
            // Exactly one new report when D0 was reported and none otherwise; the newest report
            // must be the FDO's device power state D0.
            ASSERT_EQ(reports + (c.reportedD0 ? 1 : 0), after.size());
            if (c.reportedD0) {
                EXPECT_EQ(fdo_, after.back().device);
                EXPECT_EQ(DevicePowerState, after.back().type);
                EXPECT_EQ(PowerDeviceD0, after.back().state.DeviceState);
            }

            std::vector<ExpectedLine> expected = {Entry(start)};
            // The GetDeviceCapabilities pair appears whenever D0 was reported, its status line
            // carrying the failure in hex; query Entry and Exit lines appear only when the query
            // reached the PDO.
            if (c.reportedD0) {
                expected.push_back({DBG_TRACE, "Kelvo_x64GetDeviceCapabilities++"});
                if (c.queried) {
                    PIRP query = QueryIrp();
                    expected.push_back(Entry(query));
                    expected.push_back(Exit(query, c.status));
                }
                expected.push_back(
                    {DBG_TRACE, "Kelvo_x64GetDeviceCapabilities--. STATUS " + Hex(c.status)});
            }
            expected.push_back(Exit(start, c.status));
            ExpectTrace(expected);
        }
    }
}

TEST_F(PnpStartTest, ReportsTheAssignedResourcesAndClaimsNone)
{
    // Port lines are traced at DBG_VERBOSE, memory and interrupt lines at DBG_TRACE, with values
    // as lowercase hex and no prefix, e.g. 0x1234ABCD5678 becomes "1234abcd5678".
    auto port = [](const char* start, const char* length) {
        return std::vector<ExpectedLine>{{DBG_VERBOSE, "Resource Type Port"},
                                         {DBG_VERBOSE, std::string("Port.Start ") + start},
                                         {DBG_VERBOSE, std::string("Port.Length ") + length}};
    };
    auto memory = [](const char* start, const char* length) {
        return std::vector<ExpectedLine>{{DBG_TRACE, "Resource Type Memory"},
                                         {DBG_TRACE, std::string("Memory.Start ") + start},
                                         {DBG_TRACE, std::string("Memory.Length ") + length}};
    };
    // Groups are concatenated in the order given, so the expected lines follow the descriptor
    // order: port, interrupt, memory, unknown.
    auto join = [](std::initializer_list<std::vector<ExpectedLine>> parts) {
        std::vector<ExpectedLine> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The affinity line ends with a newline that is compared as part of its text.
    const std::vector<ExpectedLine> interrupt = {
        {DBG_TRACE, "Resource Type Interrupt"},
        {DBG_TRACE, "Interrupt.Level 1f"},
        {DBG_TRACE, "Interrupt.Vector 3a"},
        {DBG_TRACE, "Interrupt.Affinity f\n"},
    };

    struct Case {
        const char* name;
        ResourceList raw;
        ResourceList translated;
        // These flags decide whether NewStartIrp gets the list or null; the list itself stays
        // owned by the Case either way.
        bool rawPresent;
        bool translatedPresent;
        std::vector<ExpectedLine> lines;
    };
    std::vector<Case> cases;
    // Port and memory values come from the raw list, interrupt values and
    // an unknown type from the translated one.
    cases.push_back({"one of each",
                     ResourceList()
                         .Port(0x1234ABCD5678ull, 0x20)
                         .Interrupt(5, 6, 1)
                         .Memory(0xFEDC00000000ull, 0x4000)
                         .Other(0x81),
                     ResourceList()
                         .Port(0x99, 0x99)
                         .Interrupt(0x1f, 0x3a, 0xf)
                         .Memory(0x77, 0x77)
                         .Other(0x82),
                     true, true,
                     join({port("1234abcd5678", "20"), interrupt, memory("fedc00000000", "4000"),
                           {{DBG_TRACE, "Unknown Resource Type 82"}}})});
    // With either list absent nothing is traced for resources, and the start still succeeds.
    cases.push_back({"no translated list", ResourceList().Port(1, 2), ResourceList().Port(1, 2),
                     true, false, {}});
    cases.push_back({"no raw list", ResourceList().Port(1, 2), ResourceList().Port(1, 2), false,
                     true, {}});
    cases.push_back({"empty lists", ResourceList(), ResourceList(), true, true, {}});
    // The raw list has one descriptor and the translated list two; only the memory group is
    // expected, so the raw list's count bounds the walk.
    cases.push_back({"the raw count decides", ResourceList().Memory(0x1000, 0x10),
                     ResourceList().Memory(0x1000, 0x10).Port(0x60, 4), true, true,
                     memory("1000", "10")});
    // Only the first full descriptor is walked: the memory range after NextFullDescriptor produces
    // no line.
    cases.push_back({"further full descriptors are not looked at",
                     ResourceList().Port(0x3F8, 8).NextFullDescriptor().Memory(0xA0000, 0x100),
                     ResourceList().Port(0x3F8, 8).NextFullDescriptor().Memory(0xA0000, 0x100),
                     true, true, port("3f8", "8")});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from NotStarted with one stall so the start has a stall to lift and a
        // fresh transition to make.
        ext_->PnpState = NotStarted;
        ext_->Queue.StallCount = 1;
        // The raw pointers stay valid during Send because cases owns the lists until the loop
        // ends.
        PIRP start = NewStartIrp(c.rawPresent ? c.raw.get() : nullptr,
                                 c.translatedPresent ? c.translated.get() : nullptr);
        kmodel::ClearTrace();
        EXPECT_EQ(STATUS_SUCCESS, Send(start));
        EXPECT_EQ(Started, ext_->PnpState);
        ExpectTrace(StartTrace(start, c.lines));
    }
}

}  // namespace
