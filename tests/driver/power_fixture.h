// Fixture for the power tests: one expander whose bus PDO answers power
// requests as the test says, in one of two modes:
//   kPassive   requests are sent at PASSIVE_LEVEL and the PDO completes them
//              at once: every routine runs on the test's thread, and the
//              work routines run directly
//   kDispatch  requests are sent at DISPATCH_LEVEL and the PDO completes them
//              later from another thread at DISPATCH_LEVEL: every dispatch and
//              completion routine runs at DISPATCH_LEVEL, and the work
//              routines wait on the work item until the test runs the worker
#pragma once

#include "driver_fixture.h"

#include <string>
#include <vector>

enum class PowerMode { kPassive, kDispatch };

const char* ModeName(PowerMode mode);

// The power values a test looks at after each step.
struct PowerState {
    DEVICE_POWER_STATE device;     // DevPowerState
    SYSTEM_POWER_STATE system;     // SysPowerState
    LONG stallCount;               // Queue.StallCount
    ULONG stalledForPower;         // QueuesStalledForPower
    DEVICE_POWER_STATE reported;   // last state reported to the power manager
    bool operator==(const PowerState& o) const
    {
        return device == o.device && system == o.system && stallCount == o.stallCount &&
               stalledForPower == o.stalledForPower && reported == o.reported;
    }
};
std::ostream& operator<<(std::ostream& os, const PowerState& s);

class PowerTest : public DeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the device: Started, D0 (reported), queue running.
    void StartDevice();

    PIRP SystemIrp(UCHAR minor, SYSTEM_POWER_STATE state);
    PIRP DeviceIrp(UCHAR minor, DEVICE_POWER_STATE state);

    // Sends a request at the mode's IRQL and returns the dispatch status.
    NTSTATUS SendInMode(PIRP irp);
    // Lets every later completion and queued work item run, until none is left.
    void Settle();
    // Sends a request in the current mode and settles.
    NTSTATUS SendAndSettle(PIRP irp);

    PowerState State() const;

    // Checks that a request has completed once with `status` after one
    // PoStartNextPowerIrp, and that the driver holds nothing of it any more.
    void ExpectFinished(PIRP irp, NTSTATUS status);

    // What the PDO answers: a system request with systemStatus_ (or holds it
    // when holdSystem_), a device request with deviceStatus_ (or holds it
    // when holdDevice_), completed at once or later according to the mode.
    PowerMode mode_ = PowerMode::kPassive;
    NTSTATUS systemStatus_ = STATUS_SUCCESS;
    NTSTATUS deviceStatus_ = STATUS_SUCCESS;
    bool holdSystem_ = false;
    bool holdDevice_ = false;
    kmodel::PdoAnswer Answer(NTSTATUS status) const;

    // Power requests that reached the PDO since `from` (an index into Requests()).
    std::vector<kmodel::PdoRequest> PowerRequestsAtPdo(size_t from = 0) const;
};

// Trace lines of the driver's routines, for building expected traces.
namespace power_trace {
ExpectedLine DispatchIn(PIRP irp);
ExpectedLine DispatchOut(PIRP irp, NTSTATUS status, ULONG level = DBG_TRACE);
std::vector<ExpectedLine> Stall();
std::vector<ExpectedLine> Restart();
std::string Hex(NTSTATUS status);
}  // namespace power_trace
