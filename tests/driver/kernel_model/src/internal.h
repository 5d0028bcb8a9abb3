// State shared by the parts of the kernel model. One mutex guards all
// bookkeeping; it is never held while driver code runs or while a thread
// blocks, so driver code may call back into the model freely.
#pragma once

#include "kernel.h"
#include "kmodel/model.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kmodel {
namespace internal {

// Who holds an IRP: a device's driver, nobody (completion is running or has
// finished), or the test acting as the I/O manager.
enum class Holder { kTest, kDevice, kNobody };

struct LocationRecord {
    bool processed = false;      // completion has passed this location
    bool pendingBit = false;     // SL_PENDING_RETURNED seen when it did
    int pendingReturns = 0;      // dispatch returns of STATUS_PENDING not yet checked
};

struct IrpState {
    PIRP irp = nullptr;
    UCHAR major = 0;
    Holder holder = Holder::kTest;
    PDEVICE_OBJECT holderDevice = nullptr;
    bool completed = false;
    int completions = 0;
    unsigned long long generation = 0;  // bumped by every pass-down and completion
    bool modelBuilt = false;            // freed by the model when it completes
    bool sawDriverUnderTest = false;
    int startNextCalls = 0;
    NTSTATUS finalStatus = 0;
    ULONG_PTR finalInformation = 0;
    bool finalPendingReturned = false;
    std::map<int, LocationRecord> locations;
    // Device power request built by PoRequestPowerIrp.
    PREQUEST_POWER_COMPLETE powerCallback = nullptr;
    PVOID powerContext = nullptr;
    PDEVICE_OBJECT powerTarget = nullptr;
    PDEVICE_OBJECT powerRequester = nullptr;
    UCHAR powerMinor = 0;
    POWER_STATE powerState{};
};

struct DeviceState {
    PDEVICE_OBJECT device = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    bool modelOwned = false;
    bool deleted = false;
    bool freed = false;
    int references = 0;
    PDEVICE_OBJECT attachedTo = nullptr;  // device directly below
    DeviceCreation creation;
};

struct WorkItemRecord;

struct Model {
    std::mutex mutex;

    // pool
    std::map<const void*, PoolBlock> pool;
    std::vector<const void*> poolOrder;
    int failPoolAllocations = 0;

    // drivers and devices
    std::vector<PDRIVER_OBJECT> drivers;         // loaded by tests (under test)
    std::vector<PDRIVER_OBJECT> modelDrivers;    // the model's own bus driver objects
    std::vector<std::u16string*> registryPaths;
    std::map<PDEVICE_OBJECT, DeviceState> devices;
    std::vector<PDEVICE_OBJECT> deviceOrder;
    bool failNextCreate = false;
    NTSTATUS failNextCreateStatus = 0;
    bool failNextAttach = false;
    int devicesCreated = 0;

    // IRPs
    std::map<PIRP, std::shared_ptr<IrpState>> irps;
    std::vector<PIRP> testIrps;

    // work items
    std::set<PIO_WORKITEM> workItems;
    std::vector<PIO_WORKITEM> workQueue;
    bool failNextWorkItem = false;

    // power
    std::vector<PowerStateReport> powerReports;
    bool failNextPowerRequest = false;
    NTSTATUS failNextPowerRequestStatus = 0;

    // trace
    std::vector<TraceLine> trace;

    // threads started by bus PDOs for later completions
    std::vector<std::thread> threads;

    int waitLimitMs = 10000;
};

Model& M();

// ---- Per-thread context ----------------------------------------------------
// The device whose driver code is running on this thread (dispatch routine,
// completion routine, work item, power callback), or nullptr for test code.
PDEVICE_OBJECT CurrentDevice();
void PushFrame(PDEVICE_OBJECT device);
void PopFrame();

// Runs driver code for `device` with the rules that hold around any call
// into a driver: IRQL and held spin locks unchanged on return.
template <typename F>
auto CallDriverCode(PDEVICE_OBJECT device, const char* what, F&& body) -> decltype(body());

// Reports a violation when the calling thread holds a spin lock.
void CheckNoSpinLockHeld(const char* operation);
// Reports a violation when the IRQL is above `maximum`.
void CheckIrqlAtMost(KIRQL maximum, const char* operation);

// Whether a driver object was loaded by a test (a driver under test).
bool IsDriverUnderTest(PDRIVER_OBJECT driver);  // caller holds the mutex
// Checks that a device object is live; reports a violation otherwise.
bool CheckDeviceUsable(PDEVICE_OBJECT device, const char* operation);
void ReferenceDevice(PDEVICE_OBJECT device);
void DereferenceDevice(PDEVICE_OBJECT device);

std::shared_ptr<IrpState> FindIrp(PIRP irp);  // locks the mutex
PIRP AllocateIrpMemory(CCHAR stackSize);
void FreeIrpMemory(PIRP irp);

PIRP BuildPowerIrp(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE state,
                   PREQUEST_POWER_COMPLETE callback, PVOID context, PDEVICE_OBJECT target);
std::vector<std::string> UnfinishedModelIrps();

// Teardown helpers of model.cpp; the caller holds no lock.
void FreeTestIrps();
void FreeDevicesAndDrivers();
void FreeWorkItems();

}  // namespace internal
}  // namespace kmodel

#include "call_driver_code.h"
