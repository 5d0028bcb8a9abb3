// Work items. A queued work item holds a reference on its device object, as
// in the kernel, and runs when the test drives the worker.
#include "internal.h"

#include <algorithm>

// `queued` is true from IoQueueWorkItem until RunQueuedWorkItems takes the item off the queue.
// Routine, context and queue type are set at queue time.
struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    bool queued;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    WORK_QUEUE_TYPE queueType;
};

namespace kmodel {
namespace internal {

// Deletes every live item, queued or not, and empties both the live set and the queue. It does not
// lock M().mutex itself.
void FreeWorkItems()
{
    for (PIO_WORKITEM item : M().workItems) delete item;
    M().workItems.clear();
    M().workQueue.clear();
}

}  // namespace internal

using namespace internal;

// One-shot: the next IoAllocateWorkItem for a usable device returns null and clears the flag.
void FailNextWorkItemAllocation()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    M().failNextWorkItem = true;
}

int QueuedWorkItems()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    // Counts the items waiting in the queue, not all live items.
    return static_cast<int>(M().workQueue.size());
}

std::vector<WORK_QUEUE_TYPE> QueuedWorkQueueTypes()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    std::vector<WORK_QUEUE_TYPE> types;
    for (PIO_WORKITEM item : M().workQueue) types.push_back(item->queueType);
    return types;
}

// From now on, every IoQueueWorkItem also starts a thread that drains the queue. Nothing here
// clears the flag.
void RunWorkItemsOnThreads()
{
    std::lock_guard<std::mutex> lock(M().mutex);
    M().workItemsOnThreads = true;
}

// Takes items from the front one at a time under the lock, in queue order, and runs each routine
// without the lock so that it may queue or free work items. An item is marked not queued before
// its routine runs, so the routine may queue it again, and items queued during the run are also
// run before this returns. Returns how many ran.
int RunQueuedWorkItems()
{
    int ran = 0;
    for (;;) {
        PIO_WORKITEM item;
        PIO_WORKITEM_ROUTINE routine;
        PVOID context;
        PDEVICE_OBJECT device;
        {
            std::lock_guard<std::mutex> lock(M().mutex);
            if (M().workQueue.empty()) break;
            item = M().workQueue.front();
            M().workQueue.erase(M().workQueue.begin());
            item->queued = false;
            routine = item->routine;
            context = item->context;
            device = item->device;
        }
        {
            // System worker threads run at PASSIVE_LEVEL.
            ScopedIrql passive(PASSIVE_LEVEL);
            CallDriverCode(device, "work item routine", [&] { routine(device, context); });
        }
        // Drops the device reference IoQueueWorkItem took, only after the routine has returned, so
        // the device stays alive while the routine runs.
        DereferenceDevice(device);
        ran++;
    }
    return ran;
}

}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    if (!CheckDeviceUsable(DeviceObject, "IoAllocateWorkItem")) return nullptr;
    std::lock_guard<std::mutex> lock(M().mutex);
    if (M().failNextWorkItem) {
        M().failNextWorkItem = false;
        return nullptr;
    }
    // A new item starts unqueued, with DelayedWorkQueue as its type. Only items in workItems pass
    // the checks in IoFreeWorkItem and IoQueueWorkItem.
    auto* item = new _IO_WORKITEM{DeviceObject, false, nullptr, nullptr, DelayedWorkQueue};
    M().workItems.insert(item);
    return item;
}

extern "C" VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    const char* rule = nullptr;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        // An unknown pointer or a queued item is reported and left alone. Only a live, unqueued
        // item is removed and deleted.
        if (M().workItems.count(IoWorkItem) == 0) {
            rule = "BadWorkItem";
        } else if (IoWorkItem->queued) {
            rule = "FreeQueuedWorkItem";
        } else {
            M().workItems.erase(IoWorkItem);
            delete IoWorkItem;
        }
    }
    if (rule != nullptr) {
        ReportViolation(rule, "IoFreeWorkItem(%p): %s", static_cast<void*>(IoWorkItem),
                        std::string(rule) == "BadWorkItem" ? "not a live work item"
                                                           : "the work item is still queued");
    }
}

extern "C" VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    const char* problem = nullptr;
    PDEVICE_OBJECT device = nullptr;
    {
        std::lock_guard<std::mutex> lock(M().mutex);
        // Checked under the lock and reported outside it. An item that is already queued is not
        // queued a second time.
        if (M().workItems.count(IoWorkItem) == 0) {
            problem = "not a live work item";
        } else if (IoWorkItem->queued) {
            problem = "the work item is already queued";
        } else {
            device = IoWorkItem->device;
        }
    }
    if (problem != nullptr) {
        ReportViolation("BadWorkItem", "IoQueueWorkItem(%p): %s", static_cast<void*>(IoWorkItem),
                        problem);
        return;
    }
    // A device that fails the usability check leaves the item unqueued. The reference is taken
    // before the item enters the queue and is dropped in RunQueuedWorkItems.
    if (!CheckDeviceUsable(device, "IoQueueWorkItem")) return;
    ReferenceDevice(device);
    std::lock_guard<std::mutex> lock(M().mutex);
    IoWorkItem->queued = true;
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->queueType = QueueType;
    M().workQueue.push_back(IoWorkItem);
    // Each call adds one thread. A thread may drain items that other calls queued, so some threads
    // can find the queue empty and run nothing.
    if (M().workItemsOnThreads) M().threads.emplace_back([] { RunQueuedWorkItems(); });
}
