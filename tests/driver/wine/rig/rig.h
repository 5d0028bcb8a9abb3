/* The test bus rig's control interface, shared by the bus driver
 * (kelvo_rig_bus.sys) and its user-mode helper (rigctl.exe).
 *
 * The bus driver enumerates one child PDO with the expander's hardware id,
 * so that the driver under test is loaded on it. Through the control device
 * \\.\KelvoRig the helper asks the bus to plug the child, to send Plug and
 * Play and power requests to the top of the child's stack, to make the PDO
 * fail chosen Plug and Play minors, and reads back what reached the PDO. */
#ifndef KELVO_RIG_H
#define KELVO_RIG_H

#define RIG_DEVICE_NAME L"\\Device\\KelvoRig"
#define RIG_LINK_NAME L"\\DosDevices\\KelvoRig"
#define RIG_USER_PATH "\\\\.\\KelvoRig"

#define RIG_HARDWARE_ID L"SCSI\\EnclosureKELVO___SAS_EXPANDER____"
#define RIG_COMPATIBLE_ID L"SCSI\\Enclosure"

#define RIG_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* No input; output: RIG_STATUS. Reports the child and invalidates the bus
 * relations. */
#define IOCTL_RIG_PLUG RIG_IOCTL(0)
/* No input; output: RIG_STATUS, Value 1 when a driver is attached above
 * the child PDO. */
#define IOCTL_RIG_ATTACHED RIG_IOCTL(1)
/* Input: RIG_REQUEST; output: RIG_STATUS, the status the stack top
 * returned (or the completed status when it returned STATUS_PENDING). */
#define IOCTL_RIG_SEND RIG_IOCTL(2)
/* Input: ULONG, a mask of Plug and Play minors (bit n for minor n) that the
 * PDO fails with STATUS_UNSUCCESSFUL from now on. */
#define IOCTL_RIG_FAIL RIG_IOCTL(3)
/* No input; output: RIG_RECORD. Returns and clears the PDO's record. */
#define IOCTL_RIG_READ RIG_IOCTL(4)

typedef struct _RIG_REQUEST {
    unsigned char Major;       /* IRP_MJ_PNP or IRP_MJ_POWER */
    unsigned char Minor;
    unsigned char Reserved[2];
    unsigned long PowerType;   /* SystemPowerState or DevicePowerState */
    unsigned long PowerState;  /* a SYSTEM_ or DEVICE_POWER_STATE value */
} RIG_REQUEST;

typedef struct _RIG_STATUS {
    long Status;
    unsigned long Value;
} RIG_STATUS;

/* One request as it reached the PDO. */
typedef struct _RIG_ENTRY {
    unsigned char Major;
    unsigned char Minor;
    unsigned char PendingOnArrival;  /* SL_PENDING_RETURNED already set */
    unsigned char Reserved;
    unsigned long PowerType;
    unsigned long PowerState;
    long Status;                     /* what the PDO completed it with */
} RIG_ENTRY;

#define RIG_MAX_ENTRIES 128

typedef struct _RIG_RECORD {
    unsigned long Count;
    unsigned long Lost;  /* entries beyond RIG_MAX_ENTRIES */
    RIG_ENTRY Entries[RIG_MAX_ENTRIES];
} RIG_RECORD;

#endif
