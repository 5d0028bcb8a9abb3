// System-control (WMI) requests: passed down untouched in every state but
// Removed, failed with STATUS_DELETE_PENDING after removal.
#include "driver_fixture.h"

namespace {

// Fixture for WMI requests whose parameters and Information can be compared after the lower driver
// has seen them.
class SystemControlTest : public DeviceTest {
protected:
    // A WMI query with recognisable parameters.
    PIRP NewWmiIrp()
    {
        PIRP irp = NewIrp(IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA);
        PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
        // ProviderId and DataPath get arbitrary pointers that are never used as such; they only
        // make the parameters distinct enough for the byte-for-byte comparison at the PDO.
        first->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(fdo_);
        first->Parameters.WMI.DataPath = &buffer_;
        first->Parameters.WMI.BufferSize = sizeof(buffer_);
        first->Parameters.WMI.Buffer = buffer_;
        // Information 0x1234 is a marker: later checks expect it unchanged at the PDO and after
        // removal, so the driver must never write Information.
        irp->IoStatus.Information = 0x1234;
        return irp;
    }

    // The buffer lives in the fixture so the pointers stored in the stack location stay valid for
    // the whole test.
    char buffer_[16] = {};
};

TEST_F(SystemControlTest, PassedDownUntouchedInEveryStateButRemoved)
{
    // Removed is the one state left out, since it fails the request instead of passing it down.
    for (DEVICE_PNP_STATE state :
         {NotStarted, Started, StopPending, Stopped, RemovePending, SurpriseRemoved}) {
        SCOPED_TRACE(state);
        ext_->PnpState = state;
        PIRP irp = NewWmiIrp();
        // A copy of the location as sent, taken before Send, to compare against what the PDO
        // records.
        IO_STACK_LOCATION sent = *kmodel::FirstLocation(irp);
        // The PDO's record grows across loop iterations, so the count is checked relative to its
        // size before this request.
        size_t before = pdo_->Requests().size();
        LONG countInside = 0;
        // The hook runs while the request is at the PDO, so countInside captures OutstandingIo
        // between the dispatch routine's increment and decrement: 2 is the baseline 1 plus this
        // request.
        pdo_->OnRequest([&](const kmodel::PdoRequest&) { countInside = ext_->OutstandingIo; });
        kmodel::ClearTrace();

        EXPECT_EQ(STATUS_SUCCESS, Send(irp));

        std::vector<kmodel::PdoRequest> requests = pdo_->Requests();
        ASSERT_EQ(before + 1, requests.size());
        const kmodel::PdoRequest& seen = requests.back();
        EXPECT_EQ(irp, seen.irp);
        // Skipped, not copied: the PDO works on the very location the FDO got.
        EXPECT_EQ(IRP_MN_QUERY_ALL_DATA, seen.minor);
        EXPECT_EQ(0, memcmp(&sent.Parameters, &seen.location.Parameters, sizeof(sent.Parameters)));
        EXPECT_EQ(nullptr, seen.location.CompletionRoutine);
        // STATUS_NOT_SUPPORTED is what a request carries when nobody has set a status (the
        // "untouched" case below returns it too), so the driver set none on the way down.
        EXPECT_EQ(STATUS_NOT_SUPPORTED, seen.ioStatus.Status);
        EXPECT_EQ(0x1234u, seen.ioStatus.Information);
        EXPECT_EQ(2, countInside) << "the request is counted while inside the driver";
        EXPECT_EQ(1, ext_->OutstandingIo);
        EXPECT_EQ(state, ext_->PnpState);
        // Exactly one entry and one exit line; the exit line prints the status in hex, so
        // STATUS_SUCCESS appears as "0".
        ExpectTrace({{DBG_TRACE, "Kelvo_x64SystemControlDispatch++. IRP " + Ptr(irp)},
                     {DBG_TRACE, "Kelvo_x64SystemControlDispatch--. IRP " + Ptr(irp) +
                                     ", STATUS 0"}});
    }
}

TEST_F(SystemControlTest, ReturnsWhatTheLowerDriverReturns)
{
    // returned is what Send gives back and final is the IRP's status once completed; they differ
    // only when the PDO completes later and the dispatch returns STATUS_PENDING.
    struct Case {
        const char* name;
        kmodel::PdoAnswer answer;
        NTSTATUS returned;
        NTSTATUS final;
    };
    const Case cases[] = {
        {"success", kmodel::PdoAnswer::Complete(STATUS_SUCCESS), STATUS_SUCCESS, STATUS_SUCCESS},
        {"failure", kmodel::PdoAnswer::Complete(STATUS_INVALID_DEVICE_REQUEST),
         STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
        {"untouched", kmodel::PdoAnswer::CompleteUntouched(), STATUS_NOT_SUPPORTED,
         STATUS_NOT_SUPPORTED},
        {"later, other thread", kmodel::PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_PENDING,
         STATUS_SUCCESS},
        {"later at DISPATCH_LEVEL",
         kmodel::PdoAnswer::CompleteLater(STATUS_UNSUCCESSFUL, DISPATCH_LEVEL), STATUS_PENDING,
         STATUS_UNSUCCESSFUL},
    };
    ext_->PnpState = Started;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pdo_->SetAnswer(IRP_MJ_SYSTEM_CONTROL, c.answer);
        PIRP irp = NewWmiIrp();
        kmodel::ClearTrace();
        NTSTATUS status = Send(irp);
        // Waits for completions made on another thread, so the outcome checks below see the
        // finished IRP.
        pdo_->WaitForLaterCompletions();

        EXPECT_EQ(c.returned, status);
        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(c.final, outcome.status);
        // The IRP must be marked pending-returned exactly when the dispatch routine returned
        // STATUS_PENDING.
        EXPECT_EQ(status == STATUS_PENDING, outcome.pendingReturned);
        EXPECT_EQ(1, outcome.completions);
        EXPECT_EQ(1, ext_->OutstandingIo);
        // The trace writes the status in lowercase hex without leading zeros, e.g. STATUS_PENDING
        // as "103" and STATUS_UNSUCCESSFUL as "c0000001".
        char hex[16];
        snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(status));
        ExpectTrace({{DBG_TRACE, "Kelvo_x64SystemControlDispatch++. IRP " + Ptr(irp)},
                     {DBG_TRACE, "Kelvo_x64SystemControlDispatch--. IRP " + Ptr(irp) +
                                     ", STATUS " + hex}});
    }
}

TEST_F(SystemControlTest, HeldByTheLowerDriverTheRequestStillLeavesTheDriver)
{
    ext_->PnpState = Started;
    // Hold keeps the request at the PDO uncompleted; OutstandingIo back at 1 shows the driver
    // drops its count when the request leaves, not when it completes.
    pdo_->SetAnswer(IRP_MJ_SYSTEM_CONTROL, kmodel::PdoAnswer::Hold());
    PIRP irp = NewWmiIrp();
    EXPECT_EQ(STATUS_PENDING, Send(irp));
    EXPECT_EQ(1, ext_->OutstandingIo);
    EXPECT_FALSE(kmodel::OutcomeOf(irp).completed);

    // Completing the held request finishes it, and since the dispatch returned STATUS_PENDING the
    // IRP is marked pending-returned.
    pdo_->CompleteHeld(STATUS_SUCCESS);
    EXPECT_TRUE(kmodel::OutcomeOf(irp).completed);
    EXPECT_TRUE(kmodel::OutcomeOf(irp).pendingReturned);
}

TEST_F(SystemControlTest, FailedWithDeletePendingAfterRemoval)
{
    // After removal the device's own count is gone and RemoveEvent is set.
    ext_->PnpState = Removed;
    // Zero count and a signalled event mimic a removed device; the checks below require the driver
    // to leave both as they are.
    ext_->OutstandingIo = 0;
    KeSetEvent(&ext_->RemoveEvent, IO_NO_INCREMENT, FALSE);
    PIRP irp = NewWmiIrp();

    EXPECT_EQ(STATUS_DELETE_PENDING, Send(irp));

    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(STATUS_DELETE_PENDING, outcome.status);
    EXPECT_EQ(0x1234u, outcome.information) << "Information is left alone";
    // No request at the PDO: after removal nothing is passed down.
    EXPECT_EQ(0u, pdo_->Requests().size());
    EXPECT_EQ(0, ext_->OutstandingIo);
    EXPECT_EQ(1, KeReadStateEvent(&ext_->RemoveEvent));
    // The failing exit line is written at DBG_WARN rather than DBG_TRACE; c0000056 is
    // STATUS_DELETE_PENDING.
    ExpectTrace({{DBG_TRACE, "Kelvo_x64SystemControlDispatch++. IRP " + Ptr(irp)},
                 {DBG_WARN, "Kelvo_x64SystemControlDispatch--. IRP " + Ptr(irp) +
                                ", STATUS c0000056"}});
    DismantleDevice();
}

}  // namespace
