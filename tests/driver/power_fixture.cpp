/*
 * Builds the power test fixture around a device whose bus PDO answers power requests through a
 * chooser installed at SetUp. The chooser reads the mode and hold flags on every request, so a
 * test can change them between steps. The helpers make requests, send them at the mode's IRQL,
 * settle the later completions and work items, and then check the outcome. The power_trace helpers
 * build the driver's expected trace lines.
 */
#include "power_fixture.h"

#include <cstdio>
#include <ostream>

const char* ModeName(PowerMode mode)
{
    return mode == PowerMode::kPassive ? "PASSIVE_LEVEL, completed at once"
                                       : "DISPATCH_LEVEL, completed later";
}

std::ostream& operator<<(std::ostream& os, const PowerState& s)
{
    // Subtracting one maps PowerDeviceD0 to "D0" and PowerSystemWorking to "S0", since both enums
    // start with an unspecified value at zero.
    return os << "{D" << (s.device - 1) << ", S" << (s.system - 1) << ", stall " << s.stallCount
              << ", flag " << s.stalledForPower << ", reported D" << (s.reported - 1) << "}";
}

void PowerTest::SetUp()
{
    DeviceTest::SetUp();
    // This answers only set-power and query-power requests. It picks the system or device status
    // from the request's own stack location, and a hold flag wins over the status.
    pdo_->ChooseAnswers([this](const kmodel::PdoRequest& r) -> std::optional<kmodel::PdoAnswer> {
        if (r.major != IRP_MJ_POWER ||
            (r.minor != IRP_MN_SET_POWER && r.minor != IRP_MN_QUERY_POWER)) {
            return std::nullopt;
        }
        if (r.location.Parameters.Power.Type == SystemPowerState) {
            if (holdSystem_) return kmodel::PdoAnswer::Hold();
            return Answer(systemStatus_);
        }
        if (holdDevice_) return kmodel::PdoAnswer::Hold();
        return Answer(deviceStatus_);
    });
}

void PowerTest::TearDown()
{
    // The chooser captures this, so pending later completions are drained before it is removed and
    // before the base fixture goes away.
    if (pdo_) {
        pdo_->WaitForLaterCompletions();
        pdo_->ChooseAnswers(nullptr);
    }
    DeviceTest::TearDown();
}

kmodel::PdoAnswer PowerTest::Answer(NTSTATUS status) const
{
    // In the passive mode the PDO completes the request inside the send. In the dispatch mode it
    // completes it afterwards at DISPATCH_LEVEL.
    return mode_ == PowerMode::kPassive ? kmodel::PdoAnswer::Complete(status)
                                        : kmodel::PdoAnswer::CompleteLater(status, DISPATCH_LEVEL);
}

void PowerTest::StartDevice()
{
    PIRP irp = NewIrp(IRP_MJ_PNP, IRP_MN_START_DEVICE);
    ASSERT_EQ(STATUS_SUCCESS, Send(irp));
    ASSERT_EQ(Started, ext_->PnpState);
    // Clearing the trace here leaves only the lines of the power steps for ExpectTrace.
    kmodel::ClearTrace();
}

PIRP PowerTest::SystemIrp(UCHAR minor, SYSTEM_POWER_STATE state)
{
    PIRP irp = NewIrp(IRP_MJ_POWER, minor);
    PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
    first->Parameters.Power.Type = SystemPowerState;
    first->Parameters.Power.State.SystemState = state;
    first->Parameters.Power.ShutdownType = PowerActionNone;
    return irp;
}

PIRP PowerTest::DeviceIrp(UCHAR minor, DEVICE_POWER_STATE state)
{
    PIRP irp = NewIrp(IRP_MJ_POWER, minor);
    PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
    first->Parameters.Power.Type = DevicePowerState;
    first->Parameters.Power.State.DeviceState = state;
    return irp;
}

NTSTATUS PowerTest::SendInMode(PIRP irp)
{
    // The IRQL is raised only for the duration of this send and drops back when the guard leaves
    // scope.
    kmodel::ScopedIrql irql(mode_ == PowerMode::kPassive ? PASSIVE_LEVEL : DISPATCH_LEVEL);
    return Send(irp);
}

void PowerTest::Settle()
{
    // A work item may send a request whose later completion queues another work item, so the loop
    // repeats until one pass runs none.
    do {
        pdo_->WaitForLaterCompletions();
    } while (kmodel::RunQueuedWorkItems() > 0);
}

NTSTATUS PowerTest::SendAndSettle(PIRP irp)
{
    NTSTATUS status = SendInMode(irp);
    Settle();
    return status;
}

PowerState PowerTest::State() const
{
    return PowerState{ext_->DevPowerState, ext_->SysPowerState, ext_->Queue.StallCount,
                      ext_->QueuesStalledForPower, kmodel::ReportedDevicePowerState(fdo_)};
}

void PowerTest::ExpectFinished(PIRP irp, NTSTATUS status)
{
    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(status, outcome.status);
    EXPECT_EQ(1, kmodel::StartNextPowerCalls(irp));
    // One outstanding count means that only the device's own count is left.
    EXPECT_EQ(1, ext_->OutstandingIo) << "the request's count was not given up";
    EXPECT_EQ(nullptr, ext_->PendingSystemPowerIrp);
    EXPECT_EQ(nullptr, ext_->PendingDevicePowerIrp);
}

std::vector<kmodel::PdoRequest> PowerTest::PowerRequestsAtPdo(size_t from) const
{
    std::vector<kmodel::PdoRequest> all = pdo_->Requests();
    std::vector<kmodel::PdoRequest> power;
    // `from` skips the requests of earlier steps. Requests of other majors are dropped.
    for (size_t i = from; i < all.size(); i++) {
        if (all[i].major == IRP_MJ_POWER) power.push_back(all[i]);
    }
    return power;
}

namespace power_trace {

std::string Hex(NTSTATUS status)
{
    // Sixteen bytes hold the eight hex digits of a 32-bit status and the terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(status));
    return text;
}

ExpectedLine DispatchIn(PIRP irp) { return {DBG_TRACE, "Kelvo_x64PowerDispatch++. IRP " + Ptr(irp)}; }

ExpectedLine DispatchOut(PIRP irp, NTSTATUS status, ULONG level)
{
    return {level, "Kelvo_x64PowerDispatch--. IRP " + Ptr(irp) + " STATUS " + Hex(status)};
}

std::vector<ExpectedLine> Stall()
{
    return {{DBG_TRACE, "Kelvo_x64StallQueues++"}, {DBG_TRACE, "Kelvo_x64StallQueues--"}};
}

std::vector<ExpectedLine> Restart()
{
    return {{DBG_TRACE, "Kelvo_x64RestartQueues++"}, {DBG_TRACE, "Kelvo_x64RestartQueues--"}};
}

}  // namespace power_trace
