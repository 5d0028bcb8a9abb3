// The kernel model as a whole: everything a host test of the driver uses.
#pragma once

#include "kmodel/bus_pdo.h"
#include "kmodel/devices.h"
#include "kmodel/irp.h"
#include "kmodel/irql.h"
#include "kmodel/lower_filter.h"
#include "kmodel/pool.h"
#include "kmodel/power.h"
#include "kmodel/trace.h"
#include "kmodel/verifier.h"
#include "kmodel/workitems.h"

namespace kmodel {

// Reports as violations everything a test must have cleaned up by its end:
// pool blocks, work items (allocated or still queued), device objects of the
// drivers under test, device references, IRPs that are neither completed nor
// held by a bus PDO or lower filter (each with the way it took), spin locks
// still held and a raised IRQL. Waits for the later completions of every bus
// PDO, and for work items running on threads of their own, first.
void CheckClean();

// The part of CheckClean that reports lost requests: every IRP that is
// neither completed nor held by a bus PDO or lower filter, with its way.
void CheckNoLostRequests();

// Forgets all state and frees everything the model allocated. Called between
// tests.
void Reset();

// Longest time a wait without time-out may block before the model reports a
// deadlock (default 10 seconds).
void SetWaitLimitMilliseconds(int milliseconds);

}  // namespace kmodel
