// Requests that pass through a device that has not started (PnP requests
// the driver does not handle, and power requests): each is counted in,
// passed down untouched and counted out;
// power requests get exactly one PoStartNextPowerIrp (the model checks the
// count when each IRP completes).
#include "driver_fixture.h"

namespace {

// Runs every row of a table through one loop on the same not-started device, each row naming a
// request, the lower driver's answer and the IRQL to send at. For each row the test fills the
// first stack location, sends the IRP, and lets any held or delayed answer finish. It then checks
// that the PDO saw the same IRP, parameters, information and IRQL, and that the IRP completed
// exactly once. It also checks that the device extension is left as it was and that the trace
// shows only the entry and exit lines.
struct PassCase {
    const char* name;
    UCHAR major;
    UCHAR minor;
    kmodel::PdoAnswer answer;
    KIRQL irql;
};

const PassCase kCases[] = {
    {"relations, later", IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
     kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS), PASSIVE_LEVEL},
    {"pnp state, untouched", IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE,
     kmodel::PdoAnswer::CompleteUntouched(), PASSIVE_LEVEL},
    {"set power", IRP_MJ_POWER, IRP_MN_SET_POWER, kmodel::PdoAnswer::Complete(STATUS_SUCCESS),
     PASSIVE_LEVEL},
    {"query power at DISPATCH_LEVEL, later", IRP_MJ_POWER, IRP_MN_QUERY_POWER,
     kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS, DISPATCH_LEVEL), DISPATCH_LEVEL},
    {"wait-wake held", IRP_MJ_POWER, IRP_MN_WAIT_WAKE, kmodel::PdoAnswer::Hold(), PASSIVE_LEVEL},
    {"power sequence failed below", IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE,
     kmodel::PdoAnswer::Complete(STATUS_NOT_SUPPORTED), DISPATCH_LEVEL},
};

using PassThroughTest = DeviceTest;

TEST_F(PassThroughTest, RequestsReachTheLowerDriverUntouched)
{
    for (const PassCase& c : kCases) {
        SCOPED_TRACE(c.name);
        pdo_->SetAnswer(c.major, c.minor, c.answer);
        PIRP irp = NewIrp(c.major, c.minor);
        PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
        if (c.major == IRP_MJ_POWER) {
            first->Parameters.Power.Type = DevicePowerState;
            first->Parameters.Power.State.DeviceState = PowerDeviceD0;
        } else {
            // A recognisable pointer, so that the parameter comparison below shows any rewrite of
            // a PnP request's arguments.
            first->Parameters.Others.Argument1 = &irp;
        }
        // Copied before sending, so the comparison is against what the driver received rather than
        // what it left behind.
        IO_STACK_LOCATION sent = *first;
        irp->IoStatus.Information = 0x55;
        kmodel::ClearTrace();

        NTSTATUS status;
        {
            // The braces limit the raised IRQL to the send, so the PDO's recorded IRQL can be
            // compared with the case's.
            kmodel::ScopedIrql irql(c.irql);
            status = Send(irp);
        }
        // A held request stays pending until the test completes it here; otherwise the completion
        // checks below would fail.
        if (c.answer.kind == kmodel::PdoAnswer::kHold) {
            EXPECT_EQ(STATUS_PENDING, status);
            pdo_->CompleteHeld(STATUS_CANCELLED);
        }
        // Delayed answers complete on another path, so this wait keeps the outcome checks from
        // racing them.
        pdo_->WaitForLaterCompletions();

        // The PDO keeps requests from earlier iterations, so only the latest one belongs to this
        // case.
        const kmodel::PdoRequest seen = pdo_->Requests().back();
        EXPECT_EQ(irp, seen.irp);
        EXPECT_EQ(c.minor, seen.minor);
        EXPECT_EQ(0, memcmp(&sent.Parameters, &seen.location.Parameters, sizeof(sent.Parameters)));
        EXPECT_EQ(STATUS_NOT_SUPPORTED, seen.ioStatus.Status);
        EXPECT_EQ(0x55u, seen.ioStatus.Information);
        EXPECT_EQ(c.irql, seen.irql);

        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(1, outcome.completions);
        if (c.answer.kind == kmodel::PdoAnswer::kComplete) {
            EXPECT_EQ(c.answer.status, status);
        }
        EXPECT_EQ(c.major == IRP_MJ_POWER ? 1 : 0, kmodel::StartNextPowerCalls(irp));
        // The same values are expected after every row, so a row that changed the device would
        // also spoil the rows after it.
        EXPECT_EQ(1, ext_->OutstandingIo);
        EXPECT_EQ(NotStarted, ext_->PnpState);
        EXPECT_EQ(PowerDeviceD3, ext_->DevPowerState);
        EXPECT_EQ(1, ext_->Queue.StallCount);

        // The exit line prints the status with %x; for example, STATUS_PENDING (0x103) prints as
        // "103".
        char hex[16];
        snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(status));
        if (c.major == IRP_MJ_PNP) {
            ExpectTrace({{DBG_TRACE, "Kelvo_x64PnpDispatch++. IRP " + Ptr(irp)},
                         {DBG_TRACE, "Kelvo_x64PnpDispatch--. IRP " + Ptr(irp) + " STATUS " + hex}});
        } else {
            // Power before start is passed through with a warning exit line.
            ExpectTrace(
                {{DBG_TRACE, "Kelvo_x64PowerDispatch++. IRP " + Ptr(irp)},
                 {DBG_WARN, "Kelvo_x64PowerDispatch--. IRP " + Ptr(irp) + " STATUS " + hex}});
        }
    }
}

}  // namespace
