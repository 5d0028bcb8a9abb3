// IRQL and spin locks of the kernel model.
//
// Each thread has its own current IRQL, PASSIVE_LEVEL when it starts. Tests
// raise it to run driver code the way a DPC or a completion at
// DISPATCH_LEVEL would. Spin locks are real locks that raise the IRQL; the
// model knows which locks each thread holds.
#pragma once

#include "kernel.h"

namespace kmodel {

// Sets the calling thread's IRQL and returns the previous one.
KIRQL SetIrql(KIRQL irql);

// Runs a scope at a given IRQL and restores the previous one at its end.
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL irql) : previous_(SetIrql(irql)) {}
    ~ScopedIrql() { SetIrql(previous_); }
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL previous_;
};

// Number of spin locks the calling thread holds.
int HeldSpinLocks();

}  // namespace kmodel
