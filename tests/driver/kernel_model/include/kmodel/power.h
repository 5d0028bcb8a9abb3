// Power manager of the kernel model.
#pragma once

#include "kernel.h"

#include <vector>

namespace kmodel {

struct PowerStateReport {
    PDEVICE_OBJECT device;
    POWER_STATE_TYPE type;
    POWER_STATE state;
};

// Every PoSetPowerState call, oldest first.
std::vector<PowerStateReport> PowerStateReports();

// The device power state last reported for a device (PowerDeviceUnspecified
// when none was reported).
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT device);

// Makes the next PoRequestPowerIrp fail with `status` without sending a request.
void FailNextPowerRequest(NTSTATUS status);

}  // namespace kmodel
