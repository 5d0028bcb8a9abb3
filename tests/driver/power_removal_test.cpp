// Removal while a power request is still inside the driver: parked in the
// work item, held for the device request it asked for, or still below. The
// removal waits until that request has been counted out, and only then
// passes the remove request down and deletes the device.
#include "power_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

enum class Held {
    kPowerDownInWorkItem,   // device set D3 sent at DISPATCH_LEVEL, worker not yet run
    kPowerUpInWorkItem,     // device set D0 completed below at DISPATCH_LEVEL, worker not yet run
    kForDeviceRequest,      // system set S3 whose device request the PDO holds
    kSystemBelow,           // system query S3 the PDO holds; its device request comes late
};

struct HeldCase {
    const char* name;
    Held held;
    NTSTATUS finalStatus;  // of the held request
};

class PowerRemovalTest : public PowerTest, public ::testing::WithParamInterface<HeldCase> {
protected:
    // Puts the case's request inside the driver and returns it.
    PIRP Park(Held held)
    {
        switch (held) {
        case Held::kPowerDownInWorkItem: {
            mode_ = PowerMode::kDispatch;
            PIRP irp = DeviceIrp(IRP_MN_SET_POWER, PowerDeviceD3);
            EXPECT_EQ(STATUS_PENDING, SendInMode(irp));
            EXPECT_EQ(1, kmodel::QueuedWorkItems());
            return irp;
        }
        case Held::kPowerUpInWorkItem: {
            SendAndSettle(DeviceIrp(IRP_MN_SET_POWER, PowerDeviceD3));
            mode_ = PowerMode::kDispatch;
            PIRP irp = DeviceIrp(IRP_MN_SET_POWER, PowerDeviceD0);
            EXPECT_EQ(STATUS_PENDING, SendInMode(irp));
            pdo_->WaitForLaterCompletions();
            EXPECT_EQ(1, kmodel::QueuedWorkItems());
            return irp;
        }
        case Held::kForDeviceRequest: {
            holdDevice_ = true;
            PIRP irp = SystemIrp(IRP_MN_SET_POWER, PowerSystemSleeping3);
            EXPECT_EQ(STATUS_PENDING, SendInMode(irp));
            EXPECT_EQ(1u, pdo_->HeldCount());
            return irp;
        }
        case Held::kSystemBelow: {
            holdSystem_ = true;
            PIRP irp = SystemIrp(IRP_MN_QUERY_POWER, PowerSystemSleeping3);
            EXPECT_EQ(STATUS_PENDING, SendInMode(irp));
            EXPECT_EQ(1u, pdo_->HeldCount());
            return irp;
        }
        }
        return nullptr;
    }

    // Lets the parked request go on; everything completes at once from here.
    void Release(Held held)
    {
        mode_ = PowerMode::kPassive;
        if (held == Held::kPowerDownInWorkItem || held == Held::kPowerUpInWorkItem) {
            EXPECT_EQ(1, kmodel::RunQueuedWorkItems());
        } else {
            pdo_->CompleteHeld(STATUS_SUCCESS);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(
    Held, PowerRemovalTest,
    ::testing::Values(HeldCase{"PowerDownInWorkItem", Held::kPowerDownInWorkItem, STATUS_SUCCESS},
                      HeldCase{"PowerUpInWorkItem", Held::kPowerUpInWorkItem, STATUS_SUCCESS},
                      HeldCase{"ForDeviceRequest", Held::kForDeviceRequest, STATUS_SUCCESS},
                      // Its device request arrives after removal and is failed;
                      // the system query takes that status.
                      HeldCase{"SystemBelow", Held::kSystemBelow, STATUS_NO_SUCH_DEVICE}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

TEST_P(PowerRemovalTest, RemovalWaitsUntilThePowerRequestIsCountedOut)
{
    const HeldCase& c = GetParam();
    StartDevice();
    PIRP held = Park(c.held);
    ASSERT_EQ(2, ext_->OutstandingIo) << "the device's count and the parked request's";

    struct AtRemove {
        bool arrived = false;
        LONG outstanding = -1;
        bool heldCompleted = false;
    } at;
    pdo_->OnRequest([&](const kmodel::PdoRequest& r) {
        if (r.major != IRP_MJ_PNP || r.minor != IRP_MN_REMOVE_DEVICE) return;
        at.arrived = true;
        at.outstanding = __atomic_load_n(&ext_->OutstandingIo, __ATOMIC_SEQ_CST);
        at.heldCompleted = kmodel::OutcomeOf(held).completed;
    });

    std::atomic<bool> removed{false};
    PIRP remove = NewIrp(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    std::thread remover([&] {
        EXPECT_EQ(STATUS_SUCCESS, kmodel::SendIrp(fdo_, remove));
        removed = true;
    });

    // Removal has given up its two counts once only the parked request's is
    // left; the interlocked count orders the state change before it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(&ext_->OutstandingIo, __ATOMIC_SEQ_CST) != 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1, __atomic_load_n(&ext_->OutstandingIo, __ATOMIC_SEQ_CST));
    EXPECT_EQ(Removed, ext_->PnpState);

    // A power request arriving now is failed without reaching the PDO.
    size_t atPdo = PowerRequestsAtPdo().size();
    PIRP late = DeviceIrp(IRP_MN_SET_POWER, PowerDeviceD0);
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Send(late));
    EXPECT_EQ(1, kmodel::StartNextPowerCalls(late));
    EXPECT_EQ(atPdo, PowerRequestsAtPdo().size());

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed) << "removal finished while a power request was inside the driver";
    EXPECT_FALSE(kmodel::IsDeleted(fdo_));
    EXPECT_FALSE(kmodel::OutcomeOf(held).completed);

    Release(c.held);
    remover.join();

    EXPECT_TRUE(removed);
    ASSERT_TRUE(at.arrived);
    EXPECT_EQ(0, at.outstanding);
    EXPECT_TRUE(at.heldCompleted) << "the remove request went down before the power request ended";
    EXPECT_TRUE(kmodel::IsDeleted(fdo_));
    kmodel::IrpOutcome outcome = kmodel::OutcomeOf(held);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(c.finalStatus, outcome.status);
    EXPECT_EQ(1, kmodel::StartNextPowerCalls(held));
}

}  // namespace
