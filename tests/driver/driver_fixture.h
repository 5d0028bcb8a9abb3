// Fixtures for tests of the driver on the kernel model.
//
//   ModelTest        a fresh kernel model; any broken rule fails the test, and
//                    whatever is left at the end (pool, work items, devices)
//                    is reported
//   LoadedDriverTest the driver loaded through DriverEntry, unloaded at the end
//   DeviceTest       one expander: a bus PDO and the FDO that AddDevice built
//                    (with a lower filter between them when the test asks for
//                    one), removed with a real IRP_MN_REMOVE_DEVICE at the end
#pragma once

#include "Kelvo_x64.h"
#include "kmodel/model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Whether the driver under test is the trace flavour.
constexpr bool kTraceFlavour = KELVO_TRACE != 0;

// One expected trace line: driver level (DBG_...) and exact text.
struct ExpectedLine {
    ULONG level;
    std::string text;
};

// The debugger level a driver level is written at.
ULONG DebuggerLevel(ULONG driverLevel);

// Checks the trace written since the last ClearTrace: in the trace flavour
// exactly `expected`, in order; in the release flavour nothing at all.
void ExpectTrace(const std::vector<ExpectedLine>& expected);

// A pointer as the trace prints it.
std::string Ptr(const void* p);

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

class LoadedDriverTest : public ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    PDRIVER_OBJECT driver_ = nullptr;
    bool unloaded_ = false;
};

class DeviceTest : public LoadedDriverTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds an IRP sized for the FDO's stack and sends it to the FDO.
    PIRP NewIrp(UCHAR major, UCHAR minor);
    NTSTATUS Send(PIRP irp);

    // Sends IRP_MN_REMOVE_DEVICE, as the PnP manager does when the device
    // goes away, and checks that the FDO is gone afterwards. Called by
    // TearDown when a test leaves the FDO in place.
    void RemoveDevice();

    // Takes the FDO apart without a removal request (detach, free the work
    // item, delete), for tests that set the Removed state by hand.
    void DismantleDevice();

    std::unique_ptr<kmodel::BusPdo> pdo_;
    std::unique_ptr<kmodel::LowerFilter> filter_;  // set when WithLowerFilter()
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_EXTENSION ext_ = nullptr;
    virtual ULONG PdoFlags() const { return 0; }
    virtual bool WithLowerFilter() const { return false; }
};
