// The outstanding-request count and the request queue. The driver never
// queues a request itself, so these tests put IRPs on the queue directly,
// each held by the FDO and carrying a cancel routine, as a queuing dispatch
// routine would leave them.
#include "driver_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

VOID TestCancelRoutine(PDEVICE_OBJECT, PIRP) {}

class QueueTest : public DeviceTest {
protected:
    // A system-control IRP placed at the tail of the FDO's queue. With
    // `cancellable` false its cancel routine is already NULL: the cancel path
    // has claimed it.
    PIRP Enqueue(bool cancellable)
    {
        PIRP irp = NewIrp(IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA);
        irp->IoStatus.Information = 0x77;
        IoSetCompletionRoutine(irp, RecordCompletion, this, TRUE, TRUE, TRUE);
        kmodel::HandIrpTo(fdo_, irp);
        irp->CancelRoutine = cancellable ? TestCancelRoutine : nullptr;
        InsertTailList(&ext_->Queue.Head, &irp->Tail.Overlay.ListEntry);
        return irp;
    }

    // Completion at the top of the stack: notes the order and whether the
    // queue's lock was free at that moment.
    static NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<QueueTest*>(context);
        self->completed_.push_back(irp);
        self->lockFreeAtCompletion_ = self->lockFreeAtCompletion_ && self->ext_->Queue.Lock == 0;
        return STATUS_SUCCESS;
    }

    // The cancel path finishing an IRP it claimed.
    void CompleteAsCancelPath(PIRP irp)
    {
        kmodel::RunAsDevice(fdo_, [irp] {
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
    }

    void Stall() { kmodel::RunAsDevice(fdo_, [this] { Kelvo_x64StallQueues(ext_); }); }
    void Restart() { kmodel::RunAsDevice(fdo_, [this] { Kelvo_x64RestartQueues(ext_); }); }
    void Abort() { kmodel::RunAsDevice(fdo_, [this] { Kelvo_x64AbortQueue(&ext_->Queue); }); }

    std::vector<PIRP> completed_;
    bool lockFreeAtCompletion_ = true;
};

TEST_F(QueueTest, DecrementSetsRemoveEventOnlyAtZero)
{
    Kelvo_x64IoIncrement(ext_);
    EXPECT_EQ(2, ext_->OutstandingIo);
    Kelvo_x64IoDecrement(ext_);
    EXPECT_EQ(1, ext_->OutstandingIo);
    EXPECT_EQ(0, KeReadStateEvent(&ext_->RemoveEvent));

    Kelvo_x64IoDecrement(ext_);  // the device's own count, as removal gives it up
    EXPECT_EQ(0, ext_->OutstandingIo);
    EXPECT_EQ(1, KeReadStateEvent(&ext_->RemoveEvent));

    // A late request goes 0 -> 1 -> 0 and sets the set event again, harmlessly.
    Kelvo_x64IoIncrement(ext_);
    Kelvo_x64IoDecrement(ext_);
    EXPECT_EQ(0, ext_->OutstandingIo);
    EXPECT_EQ(1, KeReadStateEvent(&ext_->RemoveEvent));
}

TEST_F(QueueTest, ConcurrentCountingLosesNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this] {
            for (int i = 0; i < 20000; i++) {
                Kelvo_x64IoIncrement(ext_);
                Kelvo_x64IoDecrement(ext_);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, ext_->OutstandingIo);
    EXPECT_EQ(0, KeReadStateEvent(&ext_->RemoveEvent));
}

TEST_F(QueueTest, StallCountMovesByOneAndIsNotClamped)
{
    struct Case {
        const char* steps;  // S = stall, R = restart, from AddDevice's count of 1
        LONG expected;
    };
    const Case cases[] = {{"R", 0}, {"S", 2}, {"SSR", 2}, {"RSR", 0}, {"RR", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        ext_->Queue.StallCount = 1;
        for (const char* s = c.steps; *s; s++) *s == 'S' ? Stall() : Restart();
        EXPECT_EQ(c.expected, ext_->Queue.StallCount);
    }
    ext_->Queue.StallCount = 1;
    kmodel::ClearTrace();
    Stall();
    Restart();
    ExpectTrace({{DBG_TRACE, "Kelvo_x64StallQueues++"},
                 {DBG_TRACE, "Kelvo_x64StallQueues--"},
                 {DBG_TRACE, "Kelvo_x64RestartQueues++"},
                 {DBG_TRACE, "Kelvo_x64RestartQueues--"}});
}

TEST_F(QueueTest, OnlyTheRestartThatLiftsTheLastStallReplays)
{
    Restart();  // the start: count 0
    PIRP first = Enqueue(true);
    PIRP second = Enqueue(true);
    Stall();
    Stall();
    Restart();
    EXPECT_EQ(1, ext_->Queue.StallCount);
    EXPECT_EQ(0u, pdo_->CountRequests(IRP_MJ_SYSTEM_CONTROL));
    EXPECT_FALSE(IsListEmpty(&ext_->Queue.Head));

    // Replay goes through the driver's own dispatch table, in queue order;
    // the system-control dispatch passes each IRP to the PDO.
    pdo_->OnRequest([this](const kmodel::PdoRequest&) {
        EXPECT_EQ(1, ext_->Queue.StallCount) << "replayed while the count still reads 1";
        EXPECT_EQ(0u, ext_->Queue.Lock) << "replayed while holding the queue lock";
    });
    Restart();
    EXPECT_EQ(0, ext_->Queue.StallCount);
    EXPECT_TRUE(IsListEmpty(&ext_->Queue.Head));
    std::vector<kmodel::PdoRequest> requests = pdo_->Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(first, requests[0].irp);
    EXPECT_EQ(second, requests[1].irp);
    EXPECT_EQ(second, ext_->Queue.CurrentIrp);
    EXPECT_EQ((std::vector<PIRP>{first, second}), completed_);
    EXPECT_EQ(1, ext_->OutstandingIo);
}

TEST_F(QueueTest, RestartLeavesClaimedIrpsToTheCancelPath)
{
    ext_->Queue.StallCount = 1;
    PIRP first = Enqueue(true);
    PIRP claimed = Enqueue(false);
    PIRP last = Enqueue(true);
    Restart();

    EXPECT_TRUE(IsListEmpty(&ext_->Queue.Head));
    EXPECT_EQ(&claimed->Tail.Overlay.ListEntry, claimed->Tail.Overlay.ListEntry.Flink);
    EXPECT_EQ(&claimed->Tail.Overlay.ListEntry, claimed->Tail.Overlay.ListEntry.Blink);
    EXPECT_EQ((std::vector<PIRP>{first, last}), completed_);
    EXPECT_EQ(2u, pdo_->CountRequests(IRP_MJ_SYSTEM_CONTROL));
    EXPECT_FALSE(kmodel::OutcomeOf(claimed).completed);

    // The cancel path's own unlink of the self-linked entry does no harm.
    RemoveEntryList(&claimed->Tail.Overlay.ListEntry);
    CompleteAsCancelPath(claimed);
}

TEST_F(QueueTest, AbortCancelsClaimableIrpsInOrderAfterReleasingTheLock)
{
    PIRP first = Enqueue(true);
    PIRP claimed = Enqueue(false);
    PIRP last = Enqueue(true);
    ext_->Queue.StallCount = 2;
    kmodel::ClearTrace();
    Abort();
    ExpectTrace({});

    EXPECT_EQ((std::vector<PIRP>{first, last}), completed_);
    EXPECT_TRUE(lockFreeAtCompletion_);
    for (PIRP irp : {first, last}) {
        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(irp);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(STATUS_CANCELLED, outcome.status);
        EXPECT_EQ(0u, outcome.information);
    }
    EXPECT_EQ(0u, pdo_->CountRequests(IRP_MJ_SYSTEM_CONTROL));
    EXPECT_EQ(2, ext_->Queue.StallCount);

    // The claimed IRP stays queued for its cancel routine.
    ASSERT_EQ(&claimed->Tail.Overlay.ListEntry, ext_->Queue.Head.Flink);
    EXPECT_EQ(&claimed->Tail.Overlay.ListEntry, ext_->Queue.Head.Blink);
    EXPECT_FALSE(kmodel::OutcomeOf(claimed).completed);
    RemoveEntryList(&claimed->Tail.Overlay.ListEntry);
    CompleteAsCancelPath(claimed);
}

TEST_F(QueueTest, StallWaitsForABusyQueue)
{
    // Something inside the queue: the stall must clear StopEvent and wait
    // until it is set again.
    ext_->Queue.BusyCount = 1;
    KeSetEvent(&ext_->Queue.StopEvent, IO_NO_INCREMENT, FALSE);
    std::atomic<bool> returned{false};
    std::thread staller([&] {
        Stall();
        returned = true;
    });
    // The stall clears StopEvent after counting itself in; the event's own
    // lock orders that count before the read below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (KeReadStateEvent(&ext_->Queue.StopEvent) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "stall returned while the queue was busy";
    EXPECT_EQ(2, ext_->Queue.StallCount);

    KeSetEvent(&ext_->Queue.StopEvent, IO_NO_INCREMENT, FALSE);
    staller.join();
    EXPECT_TRUE(returned);
    ext_->Queue.BusyCount = 0;
}

TEST_F(QueueTest, StallDoesNotWaitForAnIdleQueue)
{
    KeSetEvent(&ext_->Queue.StopEvent, IO_NO_INCREMENT, FALSE);
    kmodel::SetWaitLimitMilliseconds(200);
    Stall();  // a wait here would end in the model's deadlock report
    EXPECT_EQ(0, KeReadStateEvent(&ext_->Queue.StopEvent));
    EXPECT_EQ(2, ext_->Queue.StallCount);
}

}  // namespace
