// Removal: the queue is aborted unless surprise removal already did it, the
// device becomes Removed, every request still inside the driver is waited
// for, and only then is the remove request passed down and the FDO detached
// and deleted. Requests that arrive once the state is Removed are failed.
#include "pnp_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using kmodel::PdoAnswer;

VOID TestCancelRoutine(PDEVICE_OBJECT, PIRP) {}

class PnpRemovalTest : public PnpTest {
protected:
    // A cancellable IRP on the FDO's queue, as a queuing dispatch routine
    // would leave it.
    PIRP Enqueue()
    {
        PIRP irp = NewIrp(IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA);
        kmodel::HandIrpTo(fdo_, irp);
        irp->CancelRoutine = TestCancelRoutine;
        InsertTailList(&ext_->Queue.Head, &irp->Tail.Overlay.ListEntry);
        return irp;
    }

    // The device as the PDO sees it when the remove request arrives; the
    // extension still exists at that moment.
    struct AtRemove {
        bool arrived = false;
        DEVICE_PNP_STATE state = NotStarted;
        LONG outstanding = -1;
        LONG removeEvent = -1;
        NTSTATUS abortStatus = -1;
        NTSTATUS ioStatus = -1;
        bool attached = false;
        bool deleted = true;
        bool queuedIrpCompleted = false;
    };

    void ObserveRemove(PIRP queued = nullptr)
    {
        pdo_->OnRequest([this, queued](const kmodel::PdoRequest& r) {
            if (r.major != IRP_MJ_PNP || r.minor != IRP_MN_REMOVE_DEVICE) return;
            at_.arrived = true;
            at_.state = ext_->PnpState;
            at_.outstanding = ext_->OutstandingIo;
            at_.removeEvent = KeReadStateEvent(&ext_->RemoveEvent);
            at_.abortStatus = ext_->Queue.AbortStatus;
            at_.ioStatus = r.ioStatus.Status;
            at_.attached = pdo_->device()->AttachedDevice == fdo_;
            at_.deleted = kmodel::IsDeleted(fdo_);
            at_.queuedIrpCompleted = queued != nullptr && kmodel::OutcomeOf(queued).completed;
        });
    }

    AtRemove at_;
};

TEST_F(PnpRemovalTest, RemovalAbortsTheQueueWaitsAndDeletesTheDevice)
{
    Start();
    PIRP queued = Enqueue();
    ObserveRemove(queued);
    PIRP remove = NewPnpIrp(IRP_MN_REMOVE_DEVICE);
    kmodel::ClearTrace();

    EXPECT_EQ(STATUS_SUCCESS, Send(remove));

    ASSERT_TRUE(at_.arrived);
    EXPECT_EQ(Removed, at_.state);
    EXPECT_EQ(0, at_.outstanding) << "both counts given up before passing down";
    EXPECT_EQ(1, at_.removeEvent);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, at_.abortStatus);
    EXPECT_TRUE(at_.queuedIrpCompleted) << "the queue is aborted before the request goes down";
    EXPECT_EQ(STATUS_SUCCESS, at_.ioStatus);
    EXPECT_TRUE(at_.attached) << "detached only after the lower driver had the request";
    EXPECT_FALSE(at_.deleted);

    kmodel::IrpOutcome aborted = kmodel::OutcomeOf(queued);
    EXPECT_EQ(STATUS_CANCELLED, aborted.status);
    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(remove);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(STATUS_SUCCESS, outcome.status);
    EXPECT_EQ(kInformation, outcome.information);
    EXPECT_TRUE(kmodel::IsDeleted(fdo_));
    EXPECT_EQ(nullptr, pdo_->device()->AttachedDevice);
    EXPECT_TRUE(kmodel::LiveDevicesOf(driver_).empty());
    // No stall on the way out, and the exit line is the only other line.
    ExpectTrace({Entry(remove), Exit(remove, STATUS_SUCCESS)});
    // The work item is freed: the end-of-test check reports a leak otherwise.
}

TEST_F(PnpRemovalTest, RemovalReturnsWhatTheLowerDriverReturns)
{
    struct Case {
        const char* name;
        PdoAnswer answer;
        NTSTATUS returned;
        NTSTATUS completed;
    };
    const Case cases[] = {
        {"failed below", PdoAnswer::Complete(STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL,
         STATUS_UNSUCCESSFUL},
        {"completed later", PdoAnswer::CompleteLater(STATUS_SUCCESS), STATUS_PENDING,
         STATUS_SUCCESS},
    };
    // One device per case; the fixture's own one is removed at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kmodel::BusPdo pdo;
        ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, pdo.device()));
        PDEVICE_OBJECT fdo = pdo.device()->AttachedDevice;
        pdo.SetAnswer(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, c.answer);
        PIRP remove = kmodel::NewIrp(fdo->StackSize, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        kmodel::ClearTrace();

        EXPECT_EQ(c.returned, kmodel::SendIrp(fdo, remove));
        pdo.WaitForLaterCompletions();

        EXPECT_TRUE(kmodel::IsDeleted(fdo));
        EXPECT_EQ(nullptr, pdo.device()->AttachedDevice);
        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(remove);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(c.completed, outcome.status);
        ExpectTrace({Entry(remove), Exit(remove, c.returned)});
    }
}

TEST_F(PnpRemovalTest, SurpriseRemovalAbortsOnceAndRemovalDoesNotAgain)
{
    Start();
    PIRP queued = Enqueue();
    PIRP surprise = NewPnpIrp(IRP_MN_SURPRISE_REMOVAL);
    kmodel::ClearTrace();

    EXPECT_EQ(STATUS_SUCCESS, Send(surprise));
    EXPECT_EQ(SurpriseRemoved, ext_->PnpState);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, ext_->Queue.AbortStatus);
    EXPECT_EQ(STATUS_CANCELLED, kmodel::OutcomeOf(queued).status);
    EXPECT_EQ(1, ext_->Queue.StallCount);
    EXPECT_EQ(STATUS_SUCCESS, LastAtPdo(IRP_MN_SURPRISE_REMOVAL)->ioStatus.Status);
    ExpectTrace({Entry(surprise),
                 {DBG_TRACE, "Kelvo_x64StallQueues++"},
                 {DBG_TRACE, "Kelvo_x64StallQueues--"},
                 Exit(surprise, STATUS_SUCCESS)});

    // A second abort would record its status again over this mark.
    ext_->Queue.AbortStatus = STATUS_SUCCESS;
    ObserveRemove();
    EXPECT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_REMOVE_DEVICE)));
    ASSERT_TRUE(at_.arrived);
    EXPECT_EQ(STATUS_SUCCESS, at_.abortStatus) << "removal aborted the queue a second time";
    EXPECT_EQ(Removed, at_.state);
    EXPECT_EQ(0, at_.outstanding);
    EXPECT_TRUE(kmodel::IsDeleted(fdo_));
}

// A request of another kind that is inside the driver when removal starts:
// the PDO holds its thread until the test lets it go.
struct InsideCase {
    const char* name;
    UCHAR major;
    UCHAR minor;
};

const InsideCase kInside[] = {
    {"system control", IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA},
    {"power sequence", IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE},
};

TEST_F(PnpRemovalTest, RemovalWaitsForARequestInsideTheDriverAndFailsLaterOnes)
{
    for (const InsideCase& c : kInside) {
        SCOPED_TRACE(c.name);
        kmodel::BusPdo pdo;
        ASSERT_EQ(STATUS_SUCCESS, kmodel::CallAddDevice(driver_, pdo.device()));
        PDEVICE_OBJECT fdo = pdo.device()->AttachedDevice;
        auto* ext = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
        ASSERT_EQ(STATUS_SUCCESS,
                  kmodel::SendIrp(fdo, kmodel::NewIrp(fdo->StackSize, IRP_MJ_PNP,
                                                      IRP_MN_START_DEVICE)));

        std::promise<void> inside, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> insideLeft{false};
        PIRP held = kmodel::NewIrp(fdo->StackSize, c.major, c.minor);
        pdo.OnRequest([&](const kmodel::PdoRequest& r) {
            if (r.irp == held) {
                inside.set_value();
                released.wait();
            } else if (r.major == IRP_MJ_PNP && r.minor == IRP_MN_REMOVE_DEVICE) {
                EXPECT_TRUE(kmodel::OutcomeOf(held).completed)
                    << "the remove request went down while a request was inside the driver";
            }
        });

        std::thread holder([&] {
            EXPECT_EQ(STATUS_SUCCESS, kmodel::SendIrp(fdo, held));
            insideLeft = true;
        });
        inside.get_future().wait();

        std::atomic<bool> removed{false};
        PIRP remove = kmodel::NewIrp(fdo->StackSize, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        std::thread remover([&] {
            EXPECT_EQ(STATUS_SUCCESS, kmodel::SendIrp(fdo, remove));
            removed = true;
        });

        // Removal has given up its two counts once only the held request's
        // is left; the interlocked count orders the state change before it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (__atomic_load_n(&ext->OutstandingIo, __ATOMIC_SEQ_CST) != 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(1, __atomic_load_n(&ext->OutstandingIo, __ATOMIC_SEQ_CST));
        EXPECT_EQ(Removed, ext->PnpState);

        // Requests arriving now are failed and never reach the PDO.
        PIRP lateWmi = kmodel::NewIrp(fdo->StackSize, IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA);
        EXPECT_EQ(STATUS_DELETE_PENDING, kmodel::SendIrp(fdo, lateWmi));
        PIRP latePnp = kmodel::NewIrp(fdo->StackSize, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, kmodel::SendIrp(fdo, latePnp));
        EXPECT_EQ(0u, pdo.CountRequests(IRP_MJ_SYSTEM_CONTROL, IRP_MN_QUERY_ALL_DATA) -
                          (c.major == IRP_MJ_SYSTEM_CONTROL ? 1 : 0));
        EXPECT_EQ(0u, pdo.CountRequests(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS));

        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(removed) << "removal finished while a request was inside the driver";
        EXPECT_FALSE(kmodel::IsDeleted(fdo));
        EXPECT_EQ(0u, pdo.CountRequests(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));

        release.set_value();
        holder.join();
        remover.join();
        EXPECT_TRUE(insideLeft);
        EXPECT_TRUE(removed);
        EXPECT_TRUE(kmodel::IsDeleted(fdo));
        EXPECT_EQ(1u, pdo.CountRequests(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));
        EXPECT_EQ(STATUS_SUCCESS, kmodel::OutcomeOf(held).status);
    }
}

}  // namespace
