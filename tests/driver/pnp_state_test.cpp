// PnP state of the device: every minor function the driver handles, from
// the states it can arrive in, with the lower drivers succeeding, failing or
// completing later; what the lower driver saw; the queue's stall count; and
// requests after removal.
#include "pnp_fixture.h"

namespace {

using kmodel::PdoAnswer;

constexpr NTSTATUS kFailed = STATUS_UNSUCCESSFUL;

struct StateCase {
    const char* name;
    DEVICE_PNP_STATE from;
    UCHAR minor;
    PdoAnswer answer;
    // What the requester sees: the dispatch routine's return and the status
    // the IRP completed with.
    NTSTATUS returned;
    NTSTATUS completed;
    // Whether the lower driver saw the request, and its IoStatus.Status then.
    bool lowerSees;
    NTSTATUS arrival;
    DEVICE_PNP_STATE state;
    DEVICE_PNP_STATE previous;
    LONG stallCount;  // from 1
    ULONG extraExitLevel;  // 0, or the level of a failed cancel's extra exit line
};

// Every case starts with PreviousPnpState Stopped and StallCount 1.
constexpr DEVICE_PNP_STATE kPrev = Stopped;
constexpr NTSTATUS kUntouched = STATUS_NOT_SUPPORTED;

const StateCase kCases[] = {
    // start: forwarded, completed here
    {"start", NotStarted, IRP_MN_START_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched, Started, kPrev, 0, 0},
    {"start after stop", Stopped, IRP_MN_START_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched, Started, kPrev, 0, 0},
    {"start, lower later", NotStarted, IRP_MN_START_DEVICE,
     PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched,
     Started, kPrev, 0, 0},
    {"start failed below", NotStarted, IRP_MN_START_DEVICE, PdoAnswer::Complete(kFailed), kFailed,
     kFailed, true, kUntouched, NotStarted, kPrev, 1, 0},
    {"start after stop failed below later", Stopped, IRP_MN_START_DEVICE,
     PdoAnswer::CompleteLater(kFailed, DISPATCH_LEVEL), kFailed, kFailed, true, kUntouched,
     Stopped, kPrev, 1, 0},
    // query-stop: stalled, passed down with success, never vetoed
    {"query-stop", Started, IRP_MN_QUERY_STOP_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS, StopPending, Started, 2, 0},
    {"query-stop before start", NotStarted, IRP_MN_QUERY_STOP_DEVICE,
     PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS,
     StopPending, NotStarted, 2, 0},
    {"query-stop failed below", Started, IRP_MN_QUERY_STOP_DEVICE, PdoAnswer::Complete(kFailed),
     kFailed, kFailed, true, STATUS_SUCCESS, StopPending, Started, 2, 0},
    // cancel-stop: waited for when a query-stop is pending, else passed down
    // with success (the drivers below may have succeeded the query)
    {"cancel-stop", StopPending, IRP_MN_CANCEL_STOP_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched, kPrev, kPrev, 0, 0},
    {"cancel-stop, lower later", StopPending, IRP_MN_CANCEL_STOP_DEVICE,
     PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched,
     kPrev, kPrev, 0, 0},
    {"cancel-stop failed below", StopPending, IRP_MN_CANCEL_STOP_DEVICE,
     PdoAnswer::Complete(kFailed), kFailed, kFailed, true, kUntouched, StopPending, kPrev, 1,
     DBG_ERROR},
    {"cancel-stop failed below later", StopPending, IRP_MN_CANCEL_STOP_DEVICE,
     PdoAnswer::CompleteLater(kFailed), kFailed, kFailed, true, kUntouched, StopPending, kPrev, 1,
     DBG_ERROR},
    {"cancel-stop without query", Started, IRP_MN_CANCEL_STOP_DEVICE,
     PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS,
     Started, kPrev, 1, 0},
    {"cancel-stop while remove pending, lower later", RemovePending, IRP_MN_CANCEL_STOP_DEVICE,
     PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_PENDING, STATUS_SUCCESS, true,
     STATUS_SUCCESS, RemovePending, kPrev, 1, 0},
    // stop: previous state untouched
    {"stop", StopPending, IRP_MN_STOP_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS,
     STATUS_SUCCESS, true, STATUS_SUCCESS, Stopped, kPrev, 1, 0},
    {"stop without query", Started, IRP_MN_STOP_DEVICE, PdoAnswer::CompleteLater(STATUS_SUCCESS),
     STATUS_PENDING, STATUS_SUCCESS, true, STATUS_SUCCESS, Stopped, kPrev, 1, 0},
    // query-remove
    {"query-remove", Started, IRP_MN_QUERY_REMOVE_DEVICE, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS, RemovePending, Started, 2, 0},
    {"query-remove when stopped", Stopped, IRP_MN_QUERY_REMOVE_DEVICE,
     PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS,
     RemovePending, Stopped, 2, 0},
    // cancel-remove
    {"cancel-remove", RemovePending, IRP_MN_CANCEL_REMOVE_DEVICE,
     PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched, kPrev,
     kPrev, 0, 0},
    {"cancel-remove, lower later at DISPATCH_LEVEL", RemovePending, IRP_MN_CANCEL_REMOVE_DEVICE,
     PdoAnswer::CompleteLater(STATUS_SUCCESS, DISPATCH_LEVEL), STATUS_SUCCESS, STATUS_SUCCESS,
     true, kUntouched, kPrev, kPrev, 0, 0},
    {"cancel-remove failed below", RemovePending, IRP_MN_CANCEL_REMOVE_DEVICE,
     PdoAnswer::Complete(kFailed), kFailed, kFailed, true, kUntouched, RemovePending, kPrev, 1,
     DBG_TRACE},
    {"cancel-remove without query", Started, IRP_MN_CANCEL_REMOVE_DEVICE,
     PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS,
     Started, kPrev, 1, 0},
    {"cancel-remove while stop pending, failed below", StopPending, IRP_MN_CANCEL_REMOVE_DEVICE,
     PdoAnswer::Complete(kFailed), kFailed, kFailed, true, STATUS_SUCCESS, StopPending, kPrev, 1,
     0},
    // surprise removal: stalled, aborted, passed down with success
    {"surprise removal", Started, IRP_MN_SURPRISE_REMOVAL, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, STATUS_SUCCESS, SurpriseRemoved, kPrev, 2, 0},
    {"surprise removal while stop pending", StopPending, IRP_MN_SURPRISE_REMOVAL,
     PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_PENDING, STATUS_SUCCESS, true,
     STATUS_SUCCESS, SurpriseRemoved, kPrev, 2, 0},
    // capabilities: forwarded, completed here with the lower status
    {"capabilities", Started, IRP_MN_QUERY_CAPABILITIES, PdoAnswer::Complete(STATUS_SUCCESS),
     STATUS_SUCCESS, STATUS_SUCCESS, true, kUntouched, Started, kPrev, 1, 0},
    {"capabilities, lower later", NotStarted, IRP_MN_QUERY_CAPABILITIES,
     PdoAnswer::CompleteLater(STATUS_SUCCESS, DISPATCH_LEVEL), STATUS_SUCCESS, STATUS_SUCCESS,
     true, kUntouched, NotStarted, kPrev, 1, 0},
    {"capabilities failed below", Stopped, IRP_MN_QUERY_CAPABILITIES,
     PdoAnswer::Complete(STATUS_DEVICE_NOT_READY), STATUS_DEVICE_NOT_READY,
     STATUS_DEVICE_NOT_READY, true, kUntouched, Stopped, kPrev, 1, 0},
    // not handled: passed down with IoStatus untouched
    {"device relations", Started, IRP_MN_QUERY_DEVICE_RELATIONS, PdoAnswer::CompleteUntouched(),
     kUntouched, kUntouched, true, kUntouched, Started, kPrev, 1, 0},
    {"pnp device state, later", SurpriseRemoved, IRP_MN_QUERY_PNP_DEVICE_STATE,
     PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_PENDING, STATUS_SUCCESS, true, kUntouched,
     SurpriseRemoved, kPrev, 1, 0},
    {"device relations before start", NotStarted, IRP_MN_QUERY_DEVICE_RELATIONS,
     PdoAnswer::Complete(kFailed), kFailed, kFailed, true, kUntouched, NotStarted, kPrev, 1, 0},
};

using PnpStateTest = PnpTest;

TEST_F(PnpStateTest, EachRequestMovesTheStateAndTheQueueAsTabled)
{
    for (const StateCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ext_->PnpState = c.from;
        ext_->PreviousPnpState = kPrev;
        ext_->Queue.StallCount = 1;
        pdo_->SetAnswer(IRP_MJ_PNP, c.minor, c.answer);
        PIRP irp = NewPnpIrp(c.minor);
        size_t before = pdo_->CountRequests(IRP_MJ_PNP, c.minor);
        kmodel::ClearTrace();

        NTSTATUS status = Send(irp);
        pdo_->WaitForLaterCompletions();

        EXPECT_EQ(c.returned, status);
        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(c.completed, outcome.status);
        EXPECT_EQ(kInformation, outcome.information) << "IoStatus.Information was changed";

        ASSERT_EQ(before + (c.lowerSees ? 1 : 0), pdo_->CountRequests(IRP_MJ_PNP, c.minor));
        if (c.lowerSees) {
            const kmodel::PdoRequest* seen = LastAtPdo(c.minor);
            EXPECT_EQ(irp, seen->irp);
            EXPECT_EQ(c.arrival, seen->ioStatus.Status);
            EXPECT_EQ(PASSIVE_LEVEL, seen->irql);
        }

        EXPECT_EQ(c.state, ext_->PnpState);
        EXPECT_EQ(c.previous, ext_->PreviousPnpState);
        EXPECT_EQ(c.stallCount, ext_->Queue.StallCount);
        EXPECT_EQ(1, ext_->OutstandingIo);

        if (kTraceFlavour) {
            std::vector<kmodel::TraceLine> lines = kmodel::TraceLines();
            ASSERT_GE(lines.size(), 2u);
            ExpectedLine entry = Entry(irp), exit = Exit(irp, status);
            EXPECT_EQ(entry.text, lines.front().text);
            EXPECT_EQ(exit.text, lines.back().text);
            EXPECT_EQ(DebuggerLevel(DBG_TRACE), lines.back().level);
            if (c.extraExitLevel != 0) {
                ASSERT_GE(lines.size(), 3u);
                EXPECT_EQ(exit.text, lines[lines.size() - 2].text);
                EXPECT_EQ(DebuggerLevel(c.extraExitLevel), lines[lines.size() - 2].level);
            }
        }
    }
}

TEST_F(PnpStateTest, CancelledStopBeforeStartLeavesTheQueueStalled)
{
    // Query-stop on a device that never started, then cancel-stop: the count
    // goes 1, 2, 1 and the state returns to NotStarted.
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_QUERY_STOP_DEVICE)));
    EXPECT_EQ(StopPending, ext_->PnpState);
    EXPECT_EQ(2, ext_->Queue.StallCount);
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_CANCEL_STOP_DEVICE)));
    EXPECT_EQ(NotStarted, ext_->PnpState);
    EXPECT_EQ(1, ext_->Queue.StallCount);

    // A second cancel has nothing to undo here but still goes down.
    size_t before = pdo_->CountRequests(IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE);
    PIRP again = NewPnpIrp(IRP_MN_CANCEL_STOP_DEVICE);
    kmodel::ClearTrace();
    EXPECT_EQ(STATUS_SUCCESS, Send(again));
    EXPECT_EQ(before + 1, pdo_->CountRequests(IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE));
    EXPECT_EQ(1, ext_->Queue.StallCount);
    ExpectTrace({Entry(again), Exit(again, STATUS_SUCCESS)});
}

TEST_F(PnpStateTest, StopAndStartAgainRestartsTheQueue)
{
    Start();
    EXPECT_EQ(0, ext_->Queue.StallCount);
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_QUERY_STOP_DEVICE)));
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_STOP_DEVICE)));
    EXPECT_EQ(Stopped, ext_->PnpState);
    EXPECT_EQ(Started, ext_->PreviousPnpState);
    EXPECT_EQ(1, ext_->Queue.StallCount) << "stop itself leaves the stall of its query";

    // Another query and its cancel while stopped restore Stopped.
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_QUERY_REMOVE_DEVICE)));
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_CANCEL_REMOVE_DEVICE)));
    EXPECT_EQ(Stopped, ext_->PnpState);
    EXPECT_EQ(1, ext_->Queue.StallCount);

    Start();
    EXPECT_EQ(0, ext_->Queue.StallCount);
}

TEST_F(PnpStateTest, CapabilitiesRecordsTheDriverCannotFillAreRefusedHere)
{
    struct Case {
        USHORT version;
        USHORT size;
        bool passed;
    };
    const Case cases[] = {{1, 64, true}, {1, 80, true}, {0, 64, false},
                          {2, 64, false}, {1, 63, false}, {1, 0, false}};
    ext_->PnpState = Started;
    // The lower driver fills in what it knows; the record goes back as it left it.
    pdo_->OnRequest([](const kmodel::PdoRequest& r) {
        if (r.minor != IRP_MN_QUERY_CAPABILITIES) return;
        PDEVICE_CAPABILITIES caps = r.location.Parameters.DeviceCapabilities.Capabilities;
        caps->Address = 7;
        caps->DeviceD1 = 1;
        caps->D3Latency = 300;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " size " << c.size);
        PIRP irp = NewPnpIrp(IRP_MN_QUERY_CAPABILITIES);
        caps_.Version = c.version;
        caps_.Size = c.size;
        size_t before = pdo_->CountRequests(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        kmodel::ClearTrace();

        NTSTATUS expected = c.passed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        EXPECT_EQ(expected, Send(irp));
        EXPECT_EQ(expected, kmodel::OutcomeOf(irp).status);
        EXPECT_EQ(before + (c.passed ? 1 : 0),
                  pdo_->CountRequests(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES));
        EXPECT_EQ(c.passed ? 7u : 0u, caps_.Address);
        EXPECT_EQ(c.passed ? 300u : 0u, caps_.D3Latency);
        EXPECT_EQ(c.version, caps_.Version);
        EXPECT_EQ(c.size, caps_.Size);
        EXPECT_EQ(Started, ext_->PnpState);
        ExpectTrace({Entry(irp), Exit(irp, expected)});
    }
}

TEST_F(PnpStateTest, EveryRequestAfterRemovalIsFailed)
{
    // As removal leaves it: the device's own count given up, RemoveEvent set.
    ext_->PnpState = Removed;
    ext_->OutstandingIo = 0;
    KeSetEvent(&ext_->RemoveEvent, IO_NO_INCREMENT, FALSE);
    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                        IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL,
                        IRP_MN_REMOVE_DEVICE, IRP_MN_QUERY_CAPABILITIES,
                        IRP_MN_QUERY_DEVICE_RELATIONS}) {
        SCOPED_TRACE(static_cast<int>(minor));
        PIRP irp = NewPnpIrp(minor);
        kmodel::ClearTrace();
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Send(irp));
        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, outcome.status);
        EXPECT_EQ(kInformation, outcome.information);
        EXPECT_EQ(Removed, ext_->PnpState);
        EXPECT_EQ(0, ext_->OutstandingIo);
        EXPECT_FALSE(kmodel::IsDeleted(fdo_)) << "a second remove deleted the device again";
        ExpectTrace({Entry(irp), Exit(irp, STATUS_NO_SUCH_DEVICE, DBG_WARN)});
    }
    EXPECT_TRUE(pdo_->Requests().empty());
    DismantleDevice();
}

}  // namespace

namespace {

// Cancels that find no query of their own pending here: a driver above failed
// the query, or the query was answered for another state. The drivers below
// may have succeeded it, so the cancel reaches them (and the bus driver)
// with success, with or without a lower filter between; the driver returns
// what they return and changes nothing.
class CancelWithoutQueryTest : public PnpTest, public ::testing::WithParamInterface<bool> {
protected:
    bool WithLowerFilter() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Stacks, CancelWithoutQueryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LowerFilter" : "BusOnly";
                         });

TEST_P(CancelWithoutQueryTest, ReachesTheDriversBelowWithSuccess)
{
    struct Case {
        const char* name;
        DEVICE_PNP_STATE from;
        UCHAR minor;
        PdoAnswer answer;
        NTSTATUS returned;
    };
    const Case cases[] = {
        {"cancel-stop when started", Started, IRP_MN_CANCEL_STOP_DEVICE,
         PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS},
        {"cancel-remove when started, completed later", Started, IRP_MN_CANCEL_REMOVE_DEVICE,
         PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_PENDING},
        {"cancel-stop while remove pending", RemovePending, IRP_MN_CANCEL_STOP_DEVICE,
         PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS},
        {"cancel-remove before start", NotStarted, IRP_MN_CANCEL_REMOVE_DEVICE,
         PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ext_->PnpState = c.from;
        ext_->PreviousPnpState = Stopped;
        LONG stall = ext_->Queue.StallCount;
        pdo_->SetAnswer(IRP_MJ_PNP, c.minor, c.answer);
        PIRP irp = NewPnpIrp(c.minor);
        kmodel::ClearTrace();

        EXPECT_EQ(c.returned, Send(irp));
        pdo_->WaitForLaterCompletions();

        EXPECT_TRUE(kmodel::OutcomeOf(irp).completed);
        EXPECT_EQ(STATUS_SUCCESS, kmodel::OutcomeOf(irp).status);
        const kmodel::PdoRequest* seen = LastAtPdo(c.minor);
        ASSERT_NE(nullptr, seen) << "the cancel never reached the bus driver";
        EXPECT_EQ(irp, seen->irp);
        EXPECT_EQ(STATUS_SUCCESS, seen->ioStatus.Status);
        if (filter_) {
            std::vector<kmodel::PdoRequest> atFilter = filter_->Requests();
            ASSERT_FALSE(atFilter.empty());
            EXPECT_EQ(irp, atFilter.back().irp) << "the filter below never saw the cancel";
            EXPECT_EQ(STATUS_SUCCESS, atFilter.back().ioStatus.Status);
        }
        EXPECT_EQ(c.from, ext_->PnpState);
        EXPECT_EQ(Stopped, ext_->PreviousPnpState);
        EXPECT_EQ(stall, ext_->Queue.StallCount);
        EXPECT_EQ(1, ext_->OutstandingIo);
        ExpectTrace({Entry(irp), Exit(irp, c.returned)});
    }
    ext_->PnpState = Started;
}

// A query that a lower filter succeeded and holds on to: the query fails
// further down, the state goes back, and the PnP manager's cancel must still
// reach the filter so that it lets go.
TEST_P(CancelWithoutQueryTest, FilterHoldingAfterAQueryGetsTheCancel)
{
    if (!filter_) GTEST_SKIP() << "needs the lower filter";
    Start();
    filter_->SetAnswer(IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE,
                       kmodel::FilterAnswer::Complete(STATUS_SUCCESS));
    PIRP query = NewPnpIrp(IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, Send(query));
    // A driver above vetoes; the PnP manager's state rolls back through a
    // cancel-stop the driver did not see a query for, then a cancel-remove.
    PIRP cancelStop = NewPnpIrp(IRP_MN_CANCEL_STOP_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, Send(cancelStop));
    EXPECT_EQ(1u, filter_->CountRequests(IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE));
    PIRP cancelRemove = NewPnpIrp(IRP_MN_CANCEL_REMOVE_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, Send(cancelRemove));
    EXPECT_EQ(1u, filter_->CountRequests(IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE));
    EXPECT_EQ(Started, ext_->PnpState);
    EXPECT_EQ(0, ext_->Queue.StallCount);
}

}  // namespace
