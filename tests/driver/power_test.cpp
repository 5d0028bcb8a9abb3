// Power handling: system requests and the device requests they ask for,
// device requests on their own, the failure cases, requests before start and
// after removal, and requests passed down untouched. Every test runs in both
// modes of the fixture (see power_fixture.h); the exact trace is checked in
// the PASSIVE_LEVEL mode, where the order of the lines is fixed.
#include "power_fixture.h"

namespace {

using namespace power_trace;

// Every test of this class runs once per mode. The mode is set before the base SetUp, so the whole
// fixture, StartDevice included, runs in the parameter's mode.
class PowerModeTest : public PowerTest, public ::testing::WithParamInterface<PowerMode> {
protected:
    void SetUp() override
    {
        mode_ = GetParam();
        PowerTest::SetUp();
    }
    bool Passive() const { return mode_ == PowerMode::kPassive; }

    // Brings a started device back to D0 with the queue running, through a
    // system set to working as the power manager would.
    void BackToWorking()
    {
        // Both statuses are reset first, so a failing status left by the previous case cannot stop
        // the return to working.
        systemStatus_ = deviceStatus_ = STATUS_SUCCESS;
        SendAndSettle(SystemIrp(IRP_MN_SET_POWER, PowerSystemWorking));
        // This is the baseline of a started device: D0, S0, no stall, and D0 reported.
        ASSERT_EQ((PowerState{PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}), State());
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, PowerModeTest,
                         ::testing::Values(PowerMode::kPassive, PowerMode::kDispatch),
                         [](const ::testing::TestParamInfo<PowerMode>& info) {
                             return info.param == PowerMode::kPassive ? "Passive" : "Dispatch";
                         });

// ---- Expected trace pieces ---------------------------------------------------

std::vector<ExpectedLine> Join(std::initializer_list<std::vector<ExpectedLine>> parts)
{
    std::vector<ExpectedLine> all;
    // The parts are appended in the order given, so the expected trace reads in call order.
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<ExpectedLine> CompleteCallback(PIRP systemIrp)
{
    // The callback line names the system request, not the device request, because the device
    // request completes into the system request's callback.
    return {{DBG_TRACE, "Kelvo_x64DevicePowerCompleteCallback++. IRP " + Ptr(systemIrp)},
            {DBG_TRACE, "Kelvo_x64DevicePowerCompleteCallback--"}};
}

// The work of each device path between the dispatch routine's two lines;
// `below` is what happens while the lower drivers complete the request.
enum class DevicePath { kPassDown, kDownPrep, kPowerUp, kD0Prep };

// This builds the lines between the dispatch routine's entry and exit lines. Pass-down has only
// the lower lines. Down-prep and D0-prep run a callback before the request goes below, and that
// callback stalls or restarts the queue when queueOperation is set. Power-up runs the completion
// routine first and the power-up callback inside it, after the lower drivers have succeeded.
std::vector<ExpectedLine> DeviceWork(DevicePath path, PIRP irp, bool queueOperation,
                                     std::vector<ExpectedLine> below)
{
    std::vector<ExpectedLine> none;
    switch (path) {
    case DevicePath::kPassDown:
        return below;
    case DevicePath::kDownPrep:
        return Join({{{DBG_TRACE, "Kelvo_x64PowerDownPrepCallback++. IRP " + Ptr(irp)}},
                     queueOperation ? Stall() : none,
                     below,
                     {{DBG_TRACE, "Kelvo_x64PowerDownPrepCallback--"}}});
    case DevicePath::kD0Prep:
        return Join({{{DBG_TRACE, "Kelvo_x64PowerD0PrepCallback++. IRP " + Ptr(irp)}},
                     queueOperation ? Restart() : none,
                     below,
                     {{DBG_TRACE, "Kelvo_x64PowerD0PrepCallback--"}}});
    case DevicePath::kPowerUp:
        return Join(
            {{{DBG_TRACE,
               "Kelvo_x64DeviceSetPowerCompletionRoutine++. IRP " + Ptr(irp) + " STATUS 0"},
              {DBG_TRACE, "Kelvo_x64PowerUpCallback++. IRP " + Ptr(irp)}},
             queueOperation ? Restart() : none,
             below,
             {{DBG_TRACE, "Kelvo_x64PowerUpCallback--"},
              {DBG_TRACE, "Kelvo_x64DeviceSetPowerCompletionRoutine--"}}});
    }
    // None of the enum's values reaches this line; it exists only so the function returns on every
    // path.
    return none;
}

std::vector<ExpectedLine> DeviceRequest(DevicePath path, PIRP irp, bool queueOperation,
                                        std::vector<ExpectedLine> below)
{
    // A passed-down request returns the PDO's status, which is immediate success in the passive
    // mode, where traces are checked. Every path that does work returns pending.
    NTSTATUS returned = path == DevicePath::kPassDown ? STATUS_SUCCESS : STATUS_PENDING;
    return Join({{DispatchIn(irp)},
                 DeviceWork(path, irp, queueOperation, std::move(below)),
                 {DispatchOut(irp, returned)}});
}

// A system request whose lower drivers succeed and whose device request
// is asked for (`deviceLines` from its dispatch to its return).
std::vector<ExpectedLine> SystemRequest(PIRP irp, const std::string& systemName,
                                        const std::string& deviceName,
                                        std::vector<ExpectedLine> deviceLines)
{
    // In the passive mode the PDO completes the system request inside the send. The completion
    // routine's lines therefore sit inside the dispatch lines, and the device request's lines sit
    // between the mapping of the system state to a device state and the completion routine's exit.
    return Join({{DispatchIn(irp),
                  {DBG_TRACE, "Kelvo_x64SystemPowerDispatch++. IRP " + Ptr(irp)},
                  {DBG_TRACE, "Kelvo_x64SystemPowerCompletionRoutine++. IRP " + Ptr(irp) +
                                  " STATUS 0"},
                  {DBG_TRACE, "Kelvo_x64GetDevicePowerState++. " + systemName},
                  {DBG_TRACE, "Kelvo_x64GetDevicePowerState++. " + deviceName + " STATUS 0"}},
                 deviceLines,
                 {{DBG_TRACE, "Kelvo_x64SystemPowerCompletionRoutine--. Irp " + Ptr(irp) +
                                  " STATUS 103"},
                  {DBG_TRACE, "Kelvo_x64SystemPowerDispatch--. IRP " + Ptr(irp)},
                  DispatchOut(irp, STATUS_PENDING)}});
}

// ---- The sleep and wake sequence ---------------------------------------------

struct SystemStep {
    const char* name;
    UCHAR minor;
    SYSTEM_POWER_STATE system;
    const char* systemName;
    // This is the state the device request must carry when it reaches the PDO.
    DEVICE_POWER_STATE device;  // the device request asked for
    DevicePath path;
    // When set, the device work routine stalls or restarts the queue and its lines appear in the
    // trace.
    bool queueOperation;
    // This is the full power state expected once the step has settled.
    PowerState after;
};

class PowerSequenceTest : public PowerModeTest {
protected:
    // Sends one system request and follows it to its end: in the DISPATCH
    // mode first to the point where its device request's work routine waits
    // for the worker with nothing changed yet.
    void RunStep(const SystemStep& step)
    {
        SCOPED_TRACE(step.name);
        PowerState before = State();
        // Requests seen before this step are skipped by index.
        size_t from = pdo_->Requests().size();
        PIRP irp = SystemIrp(step.minor, step.system);
        // The trace is cleared after the request is built and before it is sent, so only this
        // step's lines remain.
        kmodel::ClearTrace();

        EXPECT_EQ(STATUS_PENDING, SendInMode(irp));
        // In the dispatch mode, once the lower completions have run, exactly one delayed work item
        // waits. Nothing has changed yet, and both pending requests are held. That makes three
        // counts: the device's, the system request's and the device request's.
        if (!Passive()) {
            pdo_->WaitForLaterCompletions();
            EXPECT_EQ(std::vector<WORK_QUEUE_TYPE>{DelayedWorkQueue},
                      kmodel::QueuedWorkQueueTypes());
            EXPECT_EQ(before, State());
            EXPECT_FALSE(kmodel::OutcomeOf(irp).completed);
            EXPECT_EQ(irp, ext_->PendingSystemPowerIrp);
            EXPECT_NE(nullptr, ext_->PendingDevicePowerIrp);
            EXPECT_EQ(3, ext_->OutstandingIo) << "device, system request and device request";
        }
        // Settling runs that work item and whatever it causes, until the system request has
        // finished.
        Settle();

        ExpectFinished(irp, STATUS_SUCCESS);
        EXPECT_EQ(step.after, State());

        std::vector<kmodel::PdoRequest> seen = PowerRequestsAtPdo(from);
        // Exactly two requests reach the PDO: the system request itself, then the device request
        // asked for with the same minor.
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(irp, seen[0].irp);
        EXPECT_EQ(SystemPowerState, seen[0].location.Parameters.Power.Type);
        EXPECT_EQ(step.system, seen[0].location.Parameters.Power.State.SystemState);
        EXPECT_EQ(step.minor, seen[1].minor);
        EXPECT_EQ(DevicePowerState, seen[1].location.Parameters.Power.Type);
        EXPECT_EQ(step.device, seen[1].location.Parameters.Power.State.DeviceState);
        // On the power-up path the device request goes below from the dispatch routine, before any
        // work routine, so its IRQL is not checked. On the other paths it must go below from the
        // work routine at PASSIVE_LEVEL.
        if (step.path != DevicePath::kPowerUp) {
            EXPECT_EQ(PASSIVE_LEVEL, seen[1].irql) << "work routine ran at DISPATCH_LEVEL";
        }
        if (Passive()) {
            PIRP device = seen[1].irp;
            // The device request's lines end in the system request's completion callback, nested
            // inside the system trace.
            ExpectTrace(SystemRequest(
                irp, step.systemName, step.device == PowerDeviceD0 ? "PowerDeviceD0" : "PowerDeviceD3",
                DeviceRequest(step.path, device, step.queueOperation, CompleteCallback(irp))));
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, PowerSequenceTest,
                         ::testing::Values(PowerMode::kPassive, PowerMode::kDispatch),
                         [](const ::testing::TestParamInfo<PowerMode>& info) {
                             return info.param == PowerMode::kPassive ? "Passive" : "Dispatch";
                         });

TEST_P(PowerSequenceTest, SleepAndWake)
{
    StartDevice();
    ASSERT_EQ((PowerState{PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}), State());
    size_t reportsAtStart = kmodel::PowerStateReports().size();

    // A query for S3 asks for a device query for D3. That query stalls the queue once and marks
    // the stall as taken for power, but it changes neither power state and reports nothing.
    RunStep({"query S3: device query D3 stalls the queue", IRP_MN_QUERY_POWER,
             PowerSystemSleeping3, "PowerSystemSleeping3", PowerDeviceD3, DevicePath::kDownPrep,
             true, {PowerDeviceD0, PowerSystemWorking, 1, 1, PowerDeviceD0}});
    EXPECT_EQ(reportsAtStart, kmodel::PowerStateReports().size()) << "a query reported a state";

    // After the query the stall is already held, so the set goes down without a second stall line
    // and reports D3.
    RunStep({"set S3: device set D3, no second stall", IRP_MN_SET_POWER, PowerSystemSleeping3,
             "PowerSystemSleeping3", PowerDeviceD3, DevicePath::kDownPrep, false,
             {PowerDeviceD3, PowerSystemSleeping3, 1, 1, PowerDeviceD3}});

    // Waking runs the power-up path, which restarts the queue and drops both counts back to zero.
    RunStep({"set S0: device set D0 powers up and restarts", IRP_MN_SET_POWER,
             PowerSystemWorking, "PowerSystemWorking", PowerDeviceD0, DevicePath::kPowerUp, true,
             {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}});
}

TEST_P(PowerSequenceTest, VetoedSleepIsUndoneBySetD0WhileInD0)
{
    StartDevice();
    // Only a query is sent, with no set for S3, as when another driver vetoes the sleep. The
    // device stays in D0 but holds the query's stall.
    RunStep({"query S3", IRP_MN_QUERY_POWER, PowerSystemSleeping3, "PowerSystemSleeping3",
             PowerDeviceD3, DevicePath::kDownPrep, true,
             {PowerDeviceD0, PowerSystemWorking, 1, 1, PowerDeviceD0}});
    size_t reports = kmodel::PowerStateReports().size();

    // A set for D0 while already in D0 takes the D0-prep path, which restarts the queue. Because
    // the state does not change, no state is reported.
    RunStep({"set S0 after the veto", IRP_MN_SET_POWER, PowerSystemWorking, "PowerSystemWorking",
             PowerDeviceD0, DevicePath::kD0Prep, true,
             {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}});
    EXPECT_EQ(reports, kmodel::PowerStateReports().size()) << "D0 to D0 reported a state";
}

TEST_P(PowerSequenceTest, EverySleepingStateAsksForD3)
{
    StartDevice();
    struct Name {
        SYSTEM_POWER_STATE state;
        const char* name;
    };
    // Each sleeping, hibernate and shutdown state must map to D3. After each one the device is
    // woken back to S0, so the next state starts from D0.
    const Name states[] = {{PowerSystemSleeping1, "PowerSystemSleeping1"},
                           {PowerSystemSleeping2, "PowerSystemSleeping2"},
                           {PowerSystemSleeping3, "PowerSystemSleeping3"},
                           {PowerSystemHibernate, "PowerSystemHibernate"},
                           {PowerSystemShutdown, "PowerSystemShutdown"}};
    for (const Name& s : states) {
        RunStep({s.name, IRP_MN_SET_POWER, s.state, s.name, PowerDeviceD3, DevicePath::kDownPrep,
                 true, {PowerDeviceD3, s.state, 1, 1, PowerDeviceD3}});
        RunStep({"back to S0", IRP_MN_SET_POWER, PowerSystemWorking, "PowerSystemWorking",
                 PowerDeviceD0, DevicePath::kPowerUp, true,
                 {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}});
    }
}

// ---- Device requests on their own ---------------------------------------------

struct DeviceCase {
    const char* name;
    // These requests are sent and settled first, starting from D0, to reach the case's starting
    // state.
    std::vector<std::pair<UCHAR, DEVICE_POWER_STATE>> scene;  // sent first, from D0
    UCHAR minor;
    DEVICE_POWER_STATE state;
    DevicePath path;
    bool queueOperation;  // the work routine stalls or restarts the queue
    // This is both DevPowerState and the last reported state once the case has settled.
    DEVICE_POWER_STATE device;  // DevPowerState and the reported state after
    // The stall count and the stalled-for-power flag are expected to be 1 when this is set, and 0
    // otherwise.
    bool stalled;               // the power path holds its stall after
};

// A move to a lower-numbered state counts as a power-up, as with D2 from D3. A request for the
// state already held is passed down untouched. The only exception is D0 in D0, which takes the
// D0-prep path so that a stall left by a query can be lifted.
const DeviceCase kDeviceCases[] = {
    {"query for the current state", {}, IRP_MN_QUERY_POWER, PowerDeviceD0,
     DevicePath::kPassDown, false, PowerDeviceD0, false},
    {"query for D3 in D0 stalls, changes no state", {}, IRP_MN_QUERY_POWER, PowerDeviceD3,
     DevicePath::kDownPrep, true, PowerDeviceD0, true},
    {"set D3 after the query does not stall again", {{IRP_MN_QUERY_POWER, PowerDeviceD3}},
     IRP_MN_SET_POWER, PowerDeviceD3, DevicePath::kDownPrep, false, PowerDeviceD3, true},
    {"set D2 from D0", {}, IRP_MN_SET_POWER, PowerDeviceD2, DevicePath::kDownPrep, true,
     PowerDeviceD2, true},
    {"set D0 from D3", {{IRP_MN_SET_POWER, PowerDeviceD3}}, IRP_MN_SET_POWER, PowerDeviceD0,
     DevicePath::kPowerUp, true, PowerDeviceD0, false},
    {"set D2 from D3 is a power-up", {{IRP_MN_SET_POWER, PowerDeviceD3}}, IRP_MN_SET_POWER,
     PowerDeviceD2, DevicePath::kPowerUp, true, PowerDeviceD2, false},
    {"set D0 in D0 after a query lifts the stall", {{IRP_MN_QUERY_POWER, PowerDeviceD3}},
     IRP_MN_SET_POWER, PowerDeviceD0, DevicePath::kD0Prep, true, PowerDeviceD0, false},
    {"set D0 in D0 without a stall", {}, IRP_MN_SET_POWER, PowerDeviceD0, DevicePath::kD0Prep,
     false, PowerDeviceD0, false},
    {"set D3 in D3", {{IRP_MN_SET_POWER, PowerDeviceD3}}, IRP_MN_SET_POWER, PowerDeviceD3,
     DevicePath::kPassDown, false, PowerDeviceD3, true},
    {"set D2 in D2", {{IRP_MN_SET_POWER, PowerDeviceD2}}, IRP_MN_SET_POWER, PowerDeviceD2,
     DevicePath::kPassDown, false, PowerDeviceD2, true},
    {"query D3 in D3", {{IRP_MN_SET_POWER, PowerDeviceD3}}, IRP_MN_QUERY_POWER, PowerDeviceD3,
     DevicePath::kPassDown, false, PowerDeviceD3, true},
    {"query D0 in D3 keeps the one stall", {{IRP_MN_SET_POWER, PowerDeviceD3}},
     IRP_MN_QUERY_POWER, PowerDeviceD0, DevicePath::kDownPrep, false, PowerDeviceD3, true},
};

TEST_P(PowerModeTest, DeviceRequestsTakeTheirPath)
{
    StartDevice();
    for (const DeviceCase& c : kDeviceCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a working device with the queue running, whatever the previous
        // case left behind.
        BackToWorking();
        for (const auto& [minor, state] : c.scene) SendAndSettle(DeviceIrp(minor, state));
        PowerState before = State();
        size_t reports = kmodel::PowerStateReports().size();
        size_t from = pdo_->Requests().size();

        PIRP irp = DeviceIrp(c.minor, c.state);
        // The stack location is copied before sending, so the parameters the PDO saw can be
        // compared byte for byte.
        IO_STACK_LOCATION sent = *kmodel::FirstLocation(irp);
        kmodel::ClearTrace();
        NTSTATUS status = SendInMode(irp);

        bool worked = c.path != DevicePath::kPassDown;
        if (c.path == DevicePath::kPassDown) {
            // A passed-down request returns what the lower driver returned. That is immediate
            // success in the passive mode and pending in the dispatch mode, where the PDO
            // completes later.
            EXPECT_EQ(Passive() ? STATUS_SUCCESS : STATUS_PENDING, status) << "the lower status";
        } else {
            EXPECT_EQ(STATUS_PENDING, status);
        }
        // Only paths that do work queue a work item. Until the worker runs, nothing may have
        // changed and the request stays pending in the driver.
        if (!Passive() && worked) {
            pdo_->WaitForLaterCompletions();
            EXPECT_EQ(std::vector<WORK_QUEUE_TYPE>{DelayedWorkQueue},
                      kmodel::QueuedWorkQueueTypes());
            EXPECT_EQ(before, State()) << "changed before the worker ran";
            EXPECT_FALSE(kmodel::OutcomeOf(irp).completed);
            EXPECT_EQ(irp, ext_->PendingDevicePowerIrp);
        }
        Settle();

        ExpectFinished(irp, STATUS_SUCCESS);
        LONG stall = c.stalled ? 1 : 0;
        // Both the stall count and the stalled-for-power flag follow the case's stalled value, 1
        // or 0.
        EXPECT_EQ((PowerState{c.device, PowerSystemWorking, stall, ULONG(stall), c.device}),
                  State());
        // Only a set that actually changes the state reports it. Queries, a set of D0 in D0 and
        // passed-down requests report nothing.
        bool reportExpected = c.minor == IRP_MN_SET_POWER &&
                              (c.path == DevicePath::kDownPrep || c.path == DevicePath::kPowerUp);
        EXPECT_EQ(reports + (reportExpected ? 1 : 0), kmodel::PowerStateReports().size());

        std::vector<kmodel::PdoRequest> seen = PowerRequestsAtPdo(from);
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(irp, seen[0].irp);
        // The driver must pass the parameters on unchanged, whatever path it takes.
        EXPECT_EQ(0, memcmp(&sent.Parameters, &seen[0].location.Parameters,
                            sizeof(sent.Parameters)));
        // Passed on with success by this driver, or copied untouched on the
        // way up.
        EXPECT_EQ(c.path == DevicePath::kPowerUp ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS,
                  seen[0].ioStatus.Status);
        // On the paths that do work before the lower drivers, the request must leave from the work
        // routine at PASSIVE_LEVEL.
        if (worked && c.path != DevicePath::kPowerUp) {
            EXPECT_EQ(PASSIVE_LEVEL, seen[0].irql) << "work routine ran at DISPATCH_LEVEL";
        }
        // Device requests on their own have no system callback, so nothing is expected below.
        if (Passive()) ExpectTrace(DeviceRequest(c.path, irp, c.queueOperation, {}));
    }
}

// ---- Failures -----------------------------------------------------------------

enum class Warning { kNone, kSystemCompletion, kDeviceSetCompletion };

struct FailureCase {
    const char* name;
    bool asleep;  // after a system query and set for S3; else working
    UCHAR minor;
    SYSTEM_POWER_STATE system;
    NTSTATUS systemStatus;   // lower drivers' answer to the system request
    // Zero means that PoRequestPowerIrp is not made to fail.
    NTSTATUS requestStatus;  // PoRequestPowerIrp's failure, or 0
    NTSTATUS deviceStatus;   // lower drivers' answer to the device request
    NTSTATUS expected;       // the system request's final status
    bool deviceRequested;
    PowerState after;
    Warning warning;
};

// A failed system query takes the failure as its status. A failed system set still ends in
// success, keeping its old states, or taking the new states when only the device set failed below.
// A device query that fails below leaves its stall in place. A failed power-up leaves the device
// in D3 with the stall.
const FailureCase kFailureCases[] = {
    {"lower drivers fail the system query", false, IRP_MN_QUERY_POWER, PowerSystemSleeping3,
     STATUS_UNSUCCESSFUL, 0, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, false,
     {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}, Warning::kSystemCompletion},
    {"lower drivers fail the system set", false, IRP_MN_SET_POWER, PowerSystemHibernate,
     STATUS_DEVICE_NOT_READY, 0, STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, false,
     {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}, Warning::kSystemCompletion},
    {"PoRequestPowerIrp fails for a query", false, IRP_MN_QUERY_POWER, PowerSystemSleeping3,
     STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES,
     false, {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}, Warning::kSystemCompletion},
    // A system set is never failed: success, the device and system states as they were.
    {"PoRequestPowerIrp fails for a set", false, IRP_MN_SET_POWER, PowerSystemSleeping3,
     STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, STATUS_SUCCESS, false,
     {PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}, Warning::kSystemCompletion},
    {"device query fails below", false, IRP_MN_QUERY_POWER, PowerSystemSleeping3,
     STATUS_SUCCESS, 0, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY, true,
     {PowerDeviceD0, PowerSystemWorking, 1, 1, PowerDeviceD0}, Warning::kNone},
    {"device set fails below", false, IRP_MN_SET_POWER, PowerSystemSleeping3, STATUS_SUCCESS, 0,
     STATUS_UNSUCCESSFUL, STATUS_SUCCESS, true,
     {PowerDeviceD3, PowerSystemSleeping3, 1, 1, PowerDeviceD3}, Warning::kNone},
    {"power-up fails below", true, IRP_MN_SET_POWER, PowerSystemWorking, STATUS_SUCCESS, 0,
     STATUS_UNSUCCESSFUL, STATUS_SUCCESS, true,
     {PowerDeviceD3, PowerSystemWorking, 1, 1, PowerDeviceD3}, Warning::kDeviceSetCompletion},
};

TEST_P(PowerModeTest, FailuresFinishEveryRequestOnce)
{
    StartDevice();
    for (const FailureCase& c : kFailureCases) {
        SCOPED_TRACE(c.name);
        BackToWorking();
        // Sending a query and a set for S3 first puts the device into D3 with the queue stalled
        // for power.
        if (c.asleep) {
            SendAndSettle(SystemIrp(IRP_MN_QUERY_POWER, PowerSystemSleeping3));
            SendAndSettle(SystemIrp(IRP_MN_SET_POWER, PowerSystemSleeping3));
        }
        systemStatus_ = c.systemStatus;
        deviceStatus_ = c.deviceStatus;
        // The refusal is armed only when the case has one, and it applies to the next device
        // request the driver asks for.
        if (c.requestStatus != 0) kmodel::FailNextPowerRequest(c.requestStatus);
        size_t from = pdo_->Requests().size();
        PIRP irp = SystemIrp(c.minor, c.system);
        kmodel::ClearTrace();

        // The system request is always pending at dispatch, whichever failure follows.
        EXPECT_EQ(STATUS_PENDING, SendAndSettle(irp));

        ExpectFinished(irp, c.expected);
        EXPECT_EQ(c.after, State());
        std::vector<kmodel::PdoRequest> seen = PowerRequestsAtPdo(from);
        // The device request reaches the PDO only when it was asked for and not refused.
        ASSERT_EQ(c.deviceRequested ? 2u : 1u, seen.size());
        EXPECT_EQ(irp, seen[0].irp);

        std::vector<std::string> warnings;
        // Levels numerically at or below the warning level are gathered: warnings and anything
        // more severe.
        for (const kmodel::TraceLine& line : kmodel::TraceLines()) {
            if (line.level <= DPFLTR_WARNING_LEVEL) warnings.push_back(line.text);
        }
        std::vector<std::string> expected;
        // Expected warning lines exist only when kTraceFlavour holds. Otherwise no warning line
        // may appear at all.
        if (kTraceFlavour && c.warning == Warning::kSystemCompletion) {
            // The exit line names the failure, whatever the request completed with.
            NTSTATUS failure = c.requestStatus != 0 ? c.requestStatus : c.systemStatus;
            expected.push_back("Kelvo_x64SystemPowerCompletionRoutine--. Irp " + Ptr(irp) +
                               " STATUS " + Hex(failure));
        }
        if (kTraceFlavour && c.warning == Warning::kDeviceSetCompletion) {
            expected.push_back("Kelvo_x64DeviceSetPowerCompletionRoutine--. STATUS " +
                               Hex(c.deviceStatus));
        }
        EXPECT_EQ(expected, warnings);
        // The statuses are reset so that the next case's BackToWorking and scene run with success.
        systemStatus_ = deviceStatus_ = STATUS_SUCCESS;
    }
}

TEST_F(PowerTest, FailedSystemRequestTrace)
{
    StartDevice();
    systemStatus_ = STATUS_UNSUCCESSFUL;
    PIRP irp = SystemIrp(IRP_MN_SET_POWER, PowerSystemSleeping1);
    EXPECT_EQ(STATUS_PENDING, SendAndSettle(irp));
    // The lower drivers fail the set, so no device state is looked up and no device request is
    // asked for. The completion routine logs its exit as a warning.
    ExpectTrace({DispatchIn(irp),
                 {DBG_TRACE, "Kelvo_x64SystemPowerDispatch++. IRP " + Ptr(irp)},
                 {DBG_TRACE,
                  "Kelvo_x64SystemPowerCompletionRoutine++. IRP " + Ptr(irp) + " STATUS c0000001"},
                 {DBG_WARN,
                  "Kelvo_x64SystemPowerCompletionRoutine--. Irp " + Ptr(irp) + " STATUS c0000001"},
                 {DBG_TRACE, "Kelvo_x64SystemPowerDispatch--. IRP " + Ptr(irp)},
                 DispatchOut(irp, STATUS_PENDING)});
}

TEST_F(PowerTest, FailedPowerUpTrace)
{
    StartDevice();
    // The device is moved to D3 first, so that the following set for D0 is a power-up.
    SendAndSettle(DeviceIrp(IRP_MN_SET_POWER, PowerDeviceD3));
    deviceStatus_ = STATUS_UNSUCCESSFUL;
    PIRP irp = DeviceIrp(IRP_MN_SET_POWER, PowerDeviceD0);
    kmodel::ClearTrace();
    EXPECT_EQ(STATUS_PENDING, SendAndSettle(irp));
    // The failure from below becomes the request's own status.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, kmodel::OutcomeOf(irp).status);
    EXPECT_EQ(1, kmodel::StartNextPowerCalls(irp));
    // The completion routine sees the failure, logs a warning exit and never enters the power-up
    // callback.
    ExpectTrace({DispatchIn(irp),
                 {DBG_TRACE,
                  "Kelvo_x64DeviceSetPowerCompletionRoutine++. IRP " + Ptr(irp) + " STATUS c0000001"},
                 {DBG_WARN, "Kelvo_x64DeviceSetPowerCompletionRoutine--. STATUS c0000001"},
                 DispatchOut(irp, STATUS_PENDING)});
}

// ---- Before start, after removal, requests passed down untouched -------------

struct PassCase {
    const char* name;
    UCHAR minor;
    POWER_STATE_TYPE type;
    // The raw state is cast to the system or device enum according to the request type.
    ULONG state;
};

const PassCase kPassCases[] = {
    {"system set S3", IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3},
    {"system query S4", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemHibernate},
    {"device set D0", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0},
    {"device query D3", IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3},
    {"wait-wake", IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping1},
};

// The IRP is given the FDO's stack size, so it can travel the whole stack.
PIRP NewPassIrp(CCHAR stackSize, const PassCase& c)
{
    PIRP irp = kmodel::NewIrp(stackSize, IRP_MJ_POWER, c.minor);
    PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
    if (c.minor == IRP_MN_WAIT_WAKE) {
        first->Parameters.WaitWake.PowerState = static_cast<SYSTEM_POWER_STATE>(c.state);
    } else {
        first->Parameters.Power.Type = c.type;
        // The value is written through SystemState even for device cases. POWER_STATE is a union,
        // so the same storage also reads as DeviceState.
        first->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(c.state);
    }
    // This marker in Information must reach the PDO, and the final outcome, unchanged.
    irp->IoStatus.Information = 0x5a;
    return irp;
}

TEST_P(PowerModeTest, BeforeStartRequestsPassThroughUntouched)
{
    // Every answer is a failure here, so the status the request ends with can only have come from
    // below.
    systemStatus_ = deviceStatus_ = STATUS_DEVICE_NOT_READY;
    pdo_->SetAnswer(IRP_MJ_POWER, IRP_MN_WAIT_WAKE, Answer(STATUS_DEVICE_NOT_READY));
    // Before start the device is in D3 and the queue is stalled, but not for power, so
    // stalledForPower is 0.
    const PowerState initial{PowerDeviceD3, PowerSystemWorking, 1, 0, PowerDeviceD3};
    ASSERT_EQ(initial, State());
    for (const PassCase& c : kPassCases) {
        SCOPED_TRACE(c.name);
        size_t from = pdo_->Requests().size();
        PIRP irp = NewPassIrp(fdo_->StackSize, c);
        IO_STACK_LOCATION sent = *kmodel::FirstLocation(irp);
        kmodel::ClearTrace();

        NTSTATUS status = SendInMode(irp);
        // The dispatch routine returns the lower status: immediate in the passive mode, pending in
        // the dispatch mode.
        EXPECT_EQ(Passive() ? STATUS_DEVICE_NOT_READY : STATUS_PENDING, status);
        // The request's count is already given up once the request has been passed down.
        EXPECT_EQ(1, ext_->OutstandingIo);
        Settle();

        ExpectFinished(irp, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(initial, State());
        std::vector<kmodel::PdoRequest> seen = PowerRequestsAtPdo(from);
        // No device request may be asked for while the device is not started, not even for a
        // system request.
        ASSERT_EQ(1u, seen.size()) << "a device request was asked for before start";
        EXPECT_EQ(0, memcmp(&sent.Parameters, &seen[0].location.Parameters,
                            sizeof(sent.Parameters)));
        // The request goes down with no completion routine of this driver set on it.
        EXPECT_EQ(nullptr, seen[0].location.CompletionRoutine);
        EXPECT_EQ(STATUS_NOT_SUPPORTED, seen[0].ioStatus.Status);
        EXPECT_EQ(0x5au, seen[0].ioStatus.Information);
        // Passing a request down before start is traced at warning level, with whatever status the
        // send returned.
        ExpectTrace({DispatchIn(irp), DispatchOut(irp, status, DBG_WARN)});
    }
}

TEST_P(PowerModeTest, AfterRemovalRequestsFailWithNoSuchDevice)
{
    StartDevice();
    // The state removal sets before it waits for the requests inside.
    ext_->PnpState = Removed;
    for (const PassCase& c : kPassCases) {
        SCOPED_TRACE(c.name);
        PIRP irp = NewPassIrp(fdo_->StackSize, c);
        kmodel::ClearTrace();
        // After removal each request is failed in the dispatch routine itself, at once in both
        // modes.
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, SendInMode(irp));
        ExpectFinished(irp, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(0x5au, kmodel::OutcomeOf(irp).information);
        ExpectTrace({DispatchIn(irp), DispatchOut(irp, STATUS_NO_SUCH_DEVICE, DBG_WARN)});
    }
    // Not one of these requests reaches the PDO.
    EXPECT_TRUE(PowerRequestsAtPdo().empty());
    // Failing these requests changes none of the power values.
    EXPECT_EQ((PowerState{PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}), State());
    // The state is set back to Started, so teardown sees a started device again.
    ext_->PnpState = Started;
}

TEST_P(PowerModeTest, WaitWakeAndPowerSequencePassDownUntouched)
{
    StartDevice();
    // The query leaves the queue stalled for power. The passed-down requests must leave that stall
    // alone.
    SendAndSettle(SystemIrp(IRP_MN_QUERY_POWER, PowerSystemSleeping3));  // stalled for power
    const PowerState before = State();
    // Wait-wake is held below until the test cancels it. Power sequence is answered at once with
    // not supported.
    pdo_->SetAnswer(IRP_MJ_POWER, IRP_MN_WAIT_WAKE, kmodel::PdoAnswer::Hold());
    pdo_->SetAnswer(IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE, Answer(STATUS_NOT_SUPPORTED));
    for (UCHAR minor : {IRP_MN_WAIT_WAKE, IRP_MN_POWER_SEQUENCE}) {
        SCOPED_TRACE(minor == IRP_MN_WAIT_WAKE ? "wait-wake" : "power sequence");
        size_t from = pdo_->Requests().size();
        PIRP irp = NewIrp(IRP_MJ_POWER, minor);
        PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
        first->Parameters.WaitWake.PowerState = PowerSystemSleeping1;
        // A test address in the spare arguments makes the byte comparison cover the whole
        // parameter union.
        first->Parameters.Others.Argument3 = &from;
        IO_STACK_LOCATION sent = *first;
        irp->IoStatus.Information = 0x33;
        kmodel::ClearTrace();

        NTSTATUS status = SendInMode(irp);
        // The request's count is given up as soon as it has been passed on.
        EXPECT_EQ(1, ext_->OutstandingIo);
        // PoStartNextPowerIrp has already been called once, even while wait-wake is still held
        // below.
        EXPECT_EQ(1, kmodel::StartNextPowerCalls(irp));
        if (minor == IRP_MN_WAIT_WAKE) {
            EXPECT_EQ(STATUS_PENDING, status);
            ASSERT_EQ(1u, pdo_->HeldCount());
            // Completing the held wait-wake with a cancellation lets the request finish with that
            // status.
            pdo_->CompleteHeld(STATUS_CANCELLED);
        }
        Settle();

        ExpectFinished(irp, minor == IRP_MN_WAIT_WAKE ? STATUS_CANCELLED : STATUS_NOT_SUPPORTED);
        EXPECT_EQ(before, State());
        std::vector<kmodel::PdoRequest> seen = PowerRequestsAtPdo(from);
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(minor, seen[0].minor);
        EXPECT_EQ(0, memcmp(&sent.Parameters, &seen[0].location.Parameters,
                            sizeof(sent.Parameters)));
        // The status and Information at the PDO are the ones set before the send, so the driver
        // did not touch them.
        EXPECT_EQ(STATUS_NOT_SUPPORTED, seen[0].ioStatus.Status);
        EXPECT_EQ(0x33u, seen[0].ioStatus.Information);
        ExpectTrace({DispatchIn(irp), DispatchOut(irp, status)});
    }
}

// ---- Handing over from one system request to the next -------------------------

// The power manager may send the next system request as soon as the previous
// one has been released. Here it does so from the previous request's own
// completion, and the new request's device request is still below when the
// old request's callback finishes: the new request must stay the one the
// driver holds.
TEST_F(PowerTest, NextSystemRequestMayFollowAtOnce)
{
    StartDevice();
    // This context carries the fixture, the set to send next and that send's status into the
    // completion routine.
    struct Chain {
        decltype(this) test;
        PIRP next;
        NTSTATUS sentStatus = 0;
    } chain{this, SystemIrp(IRP_MN_SET_POWER, PowerSystemSleeping3)};

    // The query is completed by the PDO at once, since the mode is left at passive.
    PIRP query = SystemIrp(IRP_MN_QUERY_POWER, PowerSystemSleeping3);
    // Completion at the top of the stack: the power manager's own.
    IoSetCompletionRoutine(
        query,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            auto* c = static_cast<Chain*>(context);
            // The device request of the set must stay below. The query's own device request has
            // already finished by this point.
            c->test->holdDevice_ = true;
            // The next system request is sent from inside the query's completion routine, while
            // the query's callback has not yet returned.
            c->sentStatus = kmodel::SendIrp(c->test->fdo_, c->next);
            return STATUS_SUCCESS;
        },
        &chain, TRUE, TRUE, TRUE);

    EXPECT_EQ(STATUS_PENDING, Send(query));
    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(query);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(STATUS_SUCCESS, outcome.status);
    EXPECT_EQ(1, kmodel::StartNextPowerCalls(query));
    // The set is pending because its device request is held at the PDO.
    EXPECT_EQ(STATUS_PENDING, chain.sentStatus);
    EXPECT_EQ(2, ext_->OutstandingIo) << "the device and the set held for its device request";
    ASSERT_EQ(1u, pdo_->HeldCount());
    // The finished query must not clear the pointer to the set, which is now the request the
    // driver holds.
    EXPECT_EQ(chain.next, ext_->PendingSystemPowerIrp);

    // Releasing the held device request lets the set finish in D3 and S3, with the stall taken for
    // power.
    pdo_->CompleteHeld(STATUS_SUCCESS);
    ExpectFinished(chain.next, STATUS_SUCCESS);
    EXPECT_EQ((PowerState{PowerDeviceD3, PowerSystemSleeping3, 1, 1, PowerDeviceD3}), State());
}

}  // namespace

namespace {

// The next driver below, a lower filter or the bus driver, is handed every
// power request in a location of its own: a request the driver marked
// pending never arrives with SL_PENDING_RETURNED already set. And a system
// set-power request is never failed, even when its device request cannot be
// asked for. In both modes, with and without a lower filter.
class PowerPassDownTest : public PowerTest,
                          public ::testing::WithParamInterface<std::tuple<PowerMode, bool>> {
protected:
    void SetUp() override
    {
        // The mode comes from the first tuple element and is set before the base SetUp.
        mode_ = std::get<0>(GetParam());
        PowerTest::SetUp();
    }
    // The second tuple element decides whether a lower filter sits between the driver and the PDO.
    bool WithLowerFilter() const override { return std::get<1>(GetParam()); }

    void ExpectNoneArrivedMarked()
    {
        // Every request the bus driver received is checked, and so is every request the filter
        // received when there is one.
        for (const kmodel::PdoRequest& r : pdo_->Requests()) {
            EXPECT_FALSE(kmodel::ArrivedMarkedPending(r))
                << "bus driver got minor " << int(r.minor) << " already marked pending";
        }
        if (filter_) {
            for (const kmodel::PdoRequest& r : filter_->Requests()) {
                EXPECT_FALSE(kmodel::ArrivedMarkedPending(r))
                    << "lower filter got minor " << int(r.minor) << " already marked pending";
            }
        }
    }
};

INSTANTIATE_TEST_SUITE_P(
    Stacks, PowerPassDownTest,
    ::testing::Combine(::testing::Values(PowerMode::kPassive, PowerMode::kDispatch),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<PowerMode, bool>>& info) {
        // Test names combine the mode with the stack, such as PassiveLowerFilter or
        // DispatchBusOnly.
        return std::string(std::get<0>(info.param) == PowerMode::kPassive ? "Passive"
                                                                          : "Dispatch") +
               (std::get<1>(info.param) ? "LowerFilter" : "BusOnly");
    });

TEST_P(PowerPassDownTest, PendedRequestsArriveInACleanLocation)
{
    StartDevice();
    // Device query for D3 and set D3 (work routine before the lower
    // drivers), set D0 (lower drivers first), a vetoed sleep undone by a set
    // D0 while in D0 (work routine again).
    for (auto [minor, state] : {std::pair{IRP_MN_QUERY_POWER, PowerSystemSleeping3},
                                std::pair{IRP_MN_SET_POWER, PowerSystemSleeping3},
                                std::pair{IRP_MN_SET_POWER, PowerSystemWorking},
                                std::pair{IRP_MN_QUERY_POWER, PowerSystemSleeping3},
                                std::pair{IRP_MN_SET_POWER, PowerSystemWorking}}) {
        PIRP irp = SystemIrp(static_cast<UCHAR>(minor), state);
        EXPECT_EQ(STATUS_PENDING, SendAndSettle(irp));
        ExpectFinished(irp, STATUS_SUCCESS);
    }
    EXPECT_EQ((PowerState{PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}), State());
    // Each of the five system requests sends itself and one device request to the PDO, which makes
    // ten.
    EXPECT_EQ(10u, PowerRequestsAtPdo().size());
    ExpectNoneArrivedMarked();
}

TEST_P(PowerPassDownTest, SystemSetIsNeverFailedWhenItsDeviceRequestIsRefused)
{
    StartDevice();
    // The refusal hits the device request that the hibernate set would ask for, so only the set
    // itself goes below.
    kmodel::FailNextPowerRequest(STATUS_INSUFFICIENT_RESOURCES);
    PIRP irp = SystemIrp(IRP_MN_SET_POWER, PowerSystemHibernate);
    EXPECT_EQ(STATUS_PENDING, SendAndSettle(irp));
    ExpectFinished(irp, STATUS_SUCCESS);
    // The set finishes with success while the device stays in D0 and S0, running.
    EXPECT_EQ((PowerState{PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}), State());
    ASSERT_EQ(1u, PowerRequestsAtPdo().size()) << "only the system request went down";
    if (filter_) {
        // The filter also sees the single system set, with no device set after it.
        EXPECT_EQ(1u, filter_->CountRequests(IRP_MJ_POWER, IRP_MN_SET_POWER));
    }

    // A query refused the same way still fails with the refusal.
    kmodel::FailNextPowerRequest(STATUS_INSUFFICIENT_RESOURCES);
    PIRP query = SystemIrp(IRP_MN_QUERY_POWER, PowerSystemHibernate);
    EXPECT_EQ(STATUS_PENDING, SendAndSettle(query));
    // Unlike a set, a query takes the refusal's status as its own.
    ExpectFinished(query, STATUS_INSUFFICIENT_RESOURCES);
    ExpectNoneArrivedMarked();
}

}  // namespace

namespace {

// Completions and work items on other threads at once, racing the routines
// that started them (for ThreadSanitizer): sleep and wake cycles end where
// they end when everything runs in turn.
TEST_F(PowerTest, RacingCompletionsAndWorkItemsEndInTheSameState)
{
    // The dispatch mode is set before start, so the whole test runs at DISPATCH_LEVEL.
    mode_ = PowerMode::kDispatch;
    StartDevice();
    // From here on, work items run on their own threads instead of waiting for RunQueuedWorkItems.
    kmodel::RunWorkItemsOnThreads();
    // This chooser replaces the fixture's chooser. Every power request is completed at
    // DISPATCH_LEVEL while the routine that sent it may still be running.
    pdo_->ChooseAnswers([](const kmodel::PdoRequest& r) -> std::optional<kmodel::PdoAnswer> {
        if (r.major != IRP_MJ_POWER) return std::nullopt;
        return kmodel::PdoAnswer::CompleteRacing(STATUS_SUCCESS, DISPATCH_LEVEL);
    });
    // Each cycle sleeps and wakes once and must end in the same state as when every step runs in
    // turn.
    for (int cycle = 0; cycle < 3; cycle++) {
        for (auto [minor, state] : {std::pair{IRP_MN_QUERY_POWER, PowerSystemSleeping3},
                                    std::pair{IRP_MN_SET_POWER, PowerSystemSleeping3},
                                    std::pair{IRP_MN_SET_POWER, PowerSystemWorking}}) {
            PIRP irp = SystemIrp(static_cast<UCHAR>(minor), state);
            // Settling waits for the racing completions and work items before the request is
            // checked.
            EXPECT_EQ(STATUS_PENDING, SendAndSettle(irp));
            ExpectFinished(irp, STATUS_SUCCESS);
        }
    }
    EXPECT_EQ((PowerState{PowerDeviceD0, PowerSystemWorking, 0, 0, PowerDeviceD0}), State());
}

}  // namespace
