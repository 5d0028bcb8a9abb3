// Private header of the Kelvo_x64 SAS expander function driver: the
// per-device record, the request queue, trace components and levels, and
// the prototypes of every driver routine.
//
// The kernel interface comes from "kernel.h", which the build resolves to the
// real kernel headers for the shipped driver and to the kernel model for the
// host tests. Nothing in the driver knows which one it is.
#pragma once

#include "kernel.h"

// Pool tag whose four bytes read "Kelv" in memory.
#define KELVO_POOL_TAG \
    ((ULONG)'K' | ((ULONG)'e' << 8) | ((ULONG)'l' << 16) | ((ULONG)'v' << 24))

// Trace components (bit mask).
#define DBG_PNP 0x00000002
#define DBG_POWER 0x00000004
#define DBG_WMI 0x00000020
#define DBG_UNLOAD 0x00000040
#define DBG_QUEUE 0x00000080
#define DBG_INIT 0x00000100

// Trace levels; a line is written when its level is at or below the filter.
#define DBG_ERROR 1
#define DBG_WARN 2
#define DBG_TRACE 3
#define DBG_VERBOSE 4

// Plug and Play state of the device, kept by the PnP dispatch routine.
typedef enum _DEVICE_PNP_STATE {
    NotStarted = 0,
    Started = 1,
    StopPending = 2,
    Stopped = 3,
    RemovePending = 4,
    Removed = 5,
    SurpriseRemoved = 6
} DEVICE_PNP_STATE;

// Queue of IRPs held back while the device is stalled. Lock guards Head,
// StallCount, BusyCount, CurrentIrp and the clearing of StopEvent.
typedef struct _REQUEST_QUEUE {
    PDEVICE_OBJECT DeviceObject;  // device whose dispatch table replays IRPs
    KEVENT StopEvent;             // notification event waited on by a stall
    LIST_ENTRY Head;              // IRPs linked through Tail.Overlay.ListEntry
    KSPIN_LOCK Lock;
    LONG StallCount;              // stalled while above 0
    LONG BusyCount;
    NTSTATUS AbortStatus;
    PIRP CurrentIrp;              // last IRP replayed by a restart
} REQUEST_QUEUE, *PREQUEST_QUEUE;

// Device extension of the function device object.
typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;   // target of every IRP passed on
    volatile LONG OutstandingIo;        // 1 (the device's own) + requests inside
    KEVENT RemoveEvent;                 // set when OutstandingIo reaches 0
    REQUEST_QUEUE Queue;
    DEVICE_PNP_STATE PnpState;
    DEVICE_PNP_STATE PreviousPnpState;
    SYSTEM_POWER_STATE SysPowerState;
    DEVICE_POWER_STATE DevPowerState;
    DEVICE_CAPABILITIES DeviceCaps;
    PIRP PendingSystemPowerIrp;
    PIRP PendingDevicePowerIrp;
    PIO_WORKITEM PowerWorkItem;
    ULONG QueuesStalledForPower;        // 1 while the power path holds a stall
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

#ifdef __cplusplus
extern "C" {
#endif

// Copy of the registry path handed to DriverEntry; freed by Unload.
extern UNICODE_STRING SavedRegistryPath;

// entry.cpp
DRIVER_INITIALIZE DriverEntry;
NTSTATUS Kelvo_x64AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID Kelvo_x64Unload(PDRIVER_OBJECT DriverObject);

// pnp.cpp
NTSTATUS Kelvo_x64PnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Kelvo_x64ForwardAndWait(PDEVICE_OBJECT TargetDevice, PIRP Irp);
NTSTATUS Kelvo_x64ForwardCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// start.cpp
NTSTATUS Kelvo_x64GetDeviceCapabilities(PDEVICE_EXTENSION DeviceExtension);
NTSTATUS Kelvo_x64StartDevice(PDEVICE_EXTENSION DeviceExtension, PIRP Irp);

// power.cpp: dispatch, device power requests and the power work routines
NTSTATUS Kelvo_x64PowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Kelvo_x64DeviceSetPowerCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                  PVOID Context);
VOID Kelvo_x64PowerDownPrepCallback(PDEVICE_OBJECT DeviceObject, PVOID Context);
VOID Kelvo_x64PowerD0PrepCallback(PDEVICE_OBJECT DeviceObject, PVOID Context);
VOID Kelvo_x64PowerUpCallback(PDEVICE_OBJECT DeviceObject, PVOID Context);

// power_system.cpp: system power requests
NTSTATUS Kelvo_x64SystemPowerDispatch(PDEVICE_EXTENSION DeviceExtension, PIRP Irp);
NTSTATUS Kelvo_x64SystemPowerCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                               PVOID Context);
DEVICE_POWER_STATE Kelvo_x64GetDevicePowerState(SYSTEM_POWER_STATE SystemState);
VOID Kelvo_x64DevicePowerCompleteCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);

// queue.cpp
VOID Kelvo_x64IoDecrement(PDEVICE_EXTENSION DeviceExtension);
VOID Kelvo_x64StallQueues(PDEVICE_EXTENSION DeviceExtension);
VOID Kelvo_x64RestartQueues(PDEVICE_EXTENSION DeviceExtension);
VOID Kelvo_x64AbortQueue(PREQUEST_QUEUE Queue);
NTSTATUS Kelvo_x64SystemControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Trace output. The trace flavour (KELVO_TRACE=1) writes each line that
// passes the filters below through the kernel debugger; the release flavour
// has an empty inline body, so the compiler drops every call and its texts.
#if KELVO_TRACE
extern ULONG Kelvo_x64DebugComponents;  // components let through (bit mask)
extern ULONG Kelvo_x64DebugLevel;       // highest level let through
VOID Kelvo_x64DebugPrint(ULONG ComponentMask, ULONG Level, PCSTR Format, ...);
#else
static inline VOID Kelvo_x64DebugPrint(ULONG, ULONG, PCSTR, ...) {}
#endif

#ifdef __cplusplus
}
#endif

// Counts a request in: interlocked increment of OutstandingIo. Called at the
// top of every dispatch routine, at any IRQL up to DISPATCH_LEVEL.
static inline VOID Kelvo_x64IoIncrement(PDEVICE_EXTENSION DeviceExtension)
{
    InterlockedIncrement(&DeviceExtension->OutstandingIo);
}
