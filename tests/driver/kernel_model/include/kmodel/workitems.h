// Work items of the kernel model. Queued work items wait until the test runs
// them, as a system worker thread would, at PASSIVE_LEVEL.
#pragma once

#include "kernel.h"

#include <vector>

namespace kmodel {

// Makes the next IoAllocateWorkItem return NULL.
void FailNextWorkItemAllocation();

// Number of work items queued and not yet run.
int QueuedWorkItems();

// The queue types the queued work items were queued to, oldest first.
std::vector<WORK_QUEUE_TYPE> QueuedWorkQueueTypes();

// Runs the queued work items on the calling thread, oldest first, including
// any queued while they run. Returns how many ran.
int RunQueuedWorkItems();

// From now until Reset, every work item runs as soon as it is queued, on a
// thread of its own, as a system worker thread may while the routine that
// queued it is still running (for races under ThreadSanitizer).
// BusPdo::WaitForLaterCompletions waits for these threads too.
void RunWorkItemsOnThreads();

}  // namespace kmodel
