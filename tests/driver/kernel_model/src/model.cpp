// The model as a whole: end-of-test checks and reset.
#include "internal.h"

#include <cstdlib>

namespace kmodel {
namespace internal {

Model& M()
{
    // The function-local static is initialized once even if several threads call M() at the same
    // time.
    static Model* model = new Model;  // never destroyed: threads may outlive statics
    return *model;
}

}  // namespace internal

using namespace internal;

void SetWaitLimitMilliseconds(int milliseconds)
{
    std::lock_guard<std::mutex> lock(M().mutex);
    // Reset restores this value to 10000.
    M().waitLimitMs = milliseconds;
}

void CheckNoLostRequests()
{
    for (const std::string& irp : LostIrps()) ReportViolation("IrpLost", "%s", irp.c_str());
}

void CheckClean()
{
    // Later completions are waited for first, so requests still finishing are not reported as lost
    // or leaked.
    BusPdo::WaitForLaterCompletions();

    if (HeldSpinLocks() != 0) {
        ReportViolation("SpinLockHeldAtEnd", "%d spin lock(s) still held at the end of the test",
                        HeldSpinLocks());
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        ReportViolation("IrqlNotRestored", "IRQL is %d at the end of the test", KeGetCurrentIrql());
        // After the report, the IRQL goes back to PASSIVE_LEVEL so the rest of this thread does
        // not run at the wrong level.
        SetIrql(PASSIVE_LEVEL);
    }

    // Problems are collected while the model mutex is held and reported only after it is released.
    // rules[i] names the rule broken by problems[i].
    std::vector<std::string> problems;
    std::vector<std::string> rules;
    auto add = [&](const char* rule, std::string text) {
        rules.push_back(rule);
        problems.push_back(std::move(text));
    };
    // snprintf cuts any message down to 255 characters plus the terminator.
    char text[256];
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        Model& m = M();
        for (PIO_WORKITEM item : m.workQueue) {
            std::snprintf(text, sizeof(text), "work item %p is still queued",
                          static_cast<void*>(item));
            add("WorkItemStillQueued", text);
        }
        if (!m.workItems.empty()) {
            std::snprintf(text, sizeof(text), "%zu work item(s) never freed", m.workItems.size());
            add("WorkItemLeak", text);
        }
        for (PDEVICE_OBJECT device : m.deviceOrder) {
            const DeviceState& d = m.devices.at(device);
            // Model-owned devices need not be deleted by the driver, but every device must end
            // with zero references.
            if (!d.modelOwned && !d.deleted) {
                std::snprintf(text, sizeof(text), "device object %p never deleted",
                              static_cast<void*>(device));
                add("DeviceObjectLeak", text);
            }
            if (d.references != 0) {
                std::snprintf(text, sizeof(text), "device object %p has %d reference(s) left",
                              static_cast<void*>(device), d.references);
                add("ReferenceLeak", text);
            }
        }
        // poolOrder keeps allocation order, so leaks are reported oldest first.
        for (const void* p : m.poolOrder) {
            const PoolBlock& b = m.pool.at(p);
            std::snprintf(text, sizeof(text), "pool block %p of %zu bytes, tag '%s', never freed",
                          b.address, b.size, TagText(b.tag).c_str());
            add("PoolLeak", text);
        }
    }
    // Every request a driver received or built is completed by the end, or
    // held where the test put it (bus PDO, lower filter).
    CheckNoLostRequests();
    // Lost requests are reported before the problems collected under the lock.
    for (size_t i = 0; i < problems.size(); i++) {
        ReportViolation(rules[i].c_str(), "%s", problems[i].c_str());
    }
}

void Reset()
{
    BusPdo::WaitForLaterCompletions();
    // IRQL is per thread, so only the calling thread's value is restored here.
    SetIrql(PASSIVE_LEVEL);
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    FreeTestIrps();
    FreeWorkItems();
    FreeDevicesAndDrivers();
    // Leaked blocks are freed without being reported; reporting them is CheckClean's job.
    for (const void* p : m.poolOrder) std::free(const_cast<void*>(p));
    m.pool.clear();
    m.poolOrder.clear();
    m.failPoolAllocations = 0;
    m.failNextCreate = false;
    m.failNextAttach = false;
    m.devicesCreated = 0;
    m.failNextWorkItem = false;
    m.powerReports.clear();
    m.failNextPowerRequest = false;
    m.trace.clear();
    m.waitLimitMs = 10000;
    m.workItemsOnThreads = false;
    m.fillCompletedIrpsOnly = false;
}

}  // namespace kmodel
