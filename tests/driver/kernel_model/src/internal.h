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
    PDEVICE_OBJECT device = nullptr;  // the device that received this location
    bool underTest = false;      // ... and belongs to a driver under test
    bool passedDown = false;     // that device passed the IRP on to the next
    int startNextCalls = 0;      // PoStartNextPowerIrp calls of that device
    NTSTATUS leftWith = 0;       // IoStatus.Status when completion passed it
};

// The records of an IRP's stack locations, by location number; the first
// few without allocating (stacks in tests are short).
class LocationTable {
public:
    LocationRecord& operator[](int location)
    {
        if (location >= 1 && location <= kInline) {
            used_ |= 1u << location;
            return inline_[location - 1];
        }
        return more_[location];
    }
    LocationRecord* Find(int location)
    {
        if (location >= 1 && location <= kInline) {
            return (used_ & (1u << location)) != 0 ? &inline_[location - 1] : nullptr;
        }
        auto it = more_.find(location);
        return it == more_.end() ? nullptr : &it->second;
    }

private:
    static constexpr int kInline = 4;
    LocationRecord inline_[kInline];
    unsigned used_ = 0;
    std::map<int, LocationRecord> more_;
};

// One step of an IRP's way, for reporting where a lost IRP went.
struct PathStep {
    enum Kind : unsigned char { kBuilt, kSent, kCompletionRoutine, kKept, kCompleted };
    Kind kind;
    PDEVICE_OBJECT device;
};

// The way of an IRP: its first step and its latest ones, kept without
// allocating (every IRP has one).
class IrpPath {
public:
    void push_back(PathStep step)
    {
        if (count_ == 0) first_ = step;
        else recent_[(count_ - 1) % kRecent] = step;
        count_++;
    }
    template <typename F>
    void ForEach(F&& visit) const
    {
        if (count_ == 0) return;
        visit(first_, false);
        size_t later = count_ - 1;
        size_t from = later > kRecent ? later - kRecent : 0;
        for (size_t i = from; i < later; i++) visit(recent_[i % kRecent], i == from && from > 0);
    }

private:
    static constexpr size_t kRecent = 7;
    PathStep first_{};
    PathStep recent_[kRecent]{};
    size_t count_ = 0;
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
    int startNextCalls = 0;             // all PoStartNextPowerIrp calls for the IRP
    int holderLocation = 0;             // the location at which the holder has it
    bool driverAllocated = false;       // IoAllocateIrp: freed by IoFreeIrp
    bool driverBuilt = false;           // built by driver code (any builder)
    bool sent = false;                  // passed to a device at least once
    IrpPath path;
    size_t poisonedBytes = 0;           // a completed test IRP, filled and poisoned
    NTSTATUS finalStatus = 0;
    ULONG_PTR finalInformation = 0;
    bool finalPendingReturned = false;
    LocationTable locations;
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

    // threads started by bus PDOs for later completions, and by work items
    // run on threads of their own
    std::vector<std::thread> threads;
    bool workItemsOnThreads = false;
    bool fillCompletedIrpsOnly = false;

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
// IRPs that are neither completed nor held by a model device (a bus PDO or
// lower filter), each with the way it took.
std::vector<std::string> LostIrps();
// Whether a device object is one of the model's own (bus PDO, lower filter).
bool IsModelDevice(PDEVICE_OBJECT device);  // caller holds the mutex

// Teardown helpers of model.cpp; the caller holds no lock.
void FreeTestIrps();
void FreeDevicesAndDrivers();
void FreeWorkItems();

}  // namespace internal
}  // namespace kmodel

#include "call_driver_code.h"
