/* rigctl: drives the test bus rig (kelvo_rig_bus.sys) through \\.\KelvoRig.
 * Each argument is one step, done in order:
 *
 *   plug                 report the child and wait until a driver is attached
 *                        above it (up to 30 s)
 *   fail:M[,M...]        the PDO fails these Plug and Play minors (hex) from
 *                        now on; "fail:" fails none
 *   pnp:M                send Plug and Play minor M (hex) to the child's stack
 *   power:set|query:N    send a device set- or query-power request for DN
 *   read                 print and clear what reached the PDO
 *
 * Output, one line a step or record entry:
 *   plugged <0|1>
 *   sent <major> <minor> <type> <state> status <hex>
 *   pdo <major> <minor> <type> <state> pending <0|1> status <hex>
 *   lost <n>
 * Exit code 0 when every step could be done, 1 otherwise, 2 for bad usage. */
#include <windows.h>
#include <winioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rig.h"

#define RIG_IRP_MJ_PNP 0x1b
#define RIG_IRP_MJ_POWER 0x16
#define RIG_IRP_MN_SET_POWER 0x02
#define RIG_IRP_MN_QUERY_POWER 0x03
#define RIG_DEVICE_POWER_STATE 1

static HANDLE rig;

static int control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize)
{
    DWORD returned = 0;
    if (!DeviceIoControl(rig, code, in, inSize, out, outSize, &returned, NULL)) {
        printf("rigctl: control code 0x%lx failed, error %lu\n", (unsigned long)code,
               (unsigned long)GetLastError());
        return 0;
    }
    return 1;
}

static int plug(void)
{
    RIG_STATUS answer;
    int tries;

    if (!control(IOCTL_RIG_PLUG, NULL, 0, &answer, sizeof(answer))) return 0;
    for (tries = 0; tries < 300; tries++) {
        if (!control(IOCTL_RIG_ATTACHED, NULL, 0, &answer, sizeof(answer))) return 0;
        if (answer.Value) break;
        Sleep(100);
    }
    printf("plugged %lu\n", answer.Value);
    return answer.Value != 0;
}

static int fail(const char *minors)
{
    ULONG mask = 0;
    char *end;

    while (*minors) {
        unsigned long minor = strtoul(minors, &end, 16);
        if (end == minors || minor > 31) return -1;
        mask |= 1ul << minor;
        minors = *end == ',' ? end + 1 : end;
    }
    return control(IOCTL_RIG_FAIL, &mask, sizeof(mask), NULL, 0);
}

static int send_request(unsigned char major, unsigned char minor, unsigned long type, unsigned long state)
{
    RIG_REQUEST request;
    RIG_STATUS answer;

    memset(&request, 0, sizeof(request));
    request.Major = major;
    request.Minor = minor;
    request.PowerType = type;
    request.PowerState = state;
    if (!control(IOCTL_RIG_SEND, &request, sizeof(request), &answer, sizeof(answer))) return 0;
    printf("sent %x %x %lu %lu status %lx\n", major, minor, type, state,
           (unsigned long)answer.Status);
    return 1;
}

static int read_record(void)
{
    static RIG_RECORD record;
    unsigned long i;

    if (!control(IOCTL_RIG_READ, NULL, 0, &record, sizeof(record))) return 0;
    for (i = 0; i < record.Count && i < RIG_MAX_ENTRIES; i++) {
        const RIG_ENTRY *e = &record.Entries[i];
        printf("pdo %x %x %lu %lu pending %u status %lx\n", e->Major, e->Minor, e->PowerType,
               e->PowerState, e->PendingOnArrival, (unsigned long)e->Status);
    }
    if (record.Lost) printf("lost %lu\n", record.Lost);
    return 1;
}

static int step(const char *arg)
{
    if (strcmp(arg, "plug") == 0) return plug();
    if (strcmp(arg, "read") == 0) return read_record();
    if (strncmp(arg, "fail:", 5) == 0) return fail(arg + 5);
    if (strncmp(arg, "pnp:", 4) == 0)
        return send_request(RIG_IRP_MJ_PNP, (unsigned char)strtoul(arg + 4, NULL, 16), 0, 0);
    if (strncmp(arg, "power:set:D", 11) == 0)
        return send_request(RIG_IRP_MJ_POWER, RIG_IRP_MN_SET_POWER, RIG_DEVICE_POWER_STATE,
                    1 + strtoul(arg + 11, NULL, 10));
    if (strncmp(arg, "power:query:D", 13) == 0)
        return send_request(RIG_IRP_MJ_POWER, RIG_IRP_MN_QUERY_POWER, RIG_DEVICE_POWER_STATE,
                    1 + strtoul(arg + 13, NULL, 10));
    return -1;
}

int main(int argc, char **argv)
{
    int i;

    setvbuf(stdout, NULL, _IONBF, 0);
    /* A fresh session loads the bus driver while this program starts. */
    for (i = 0; i < 300; i++) {
        rig = CreateFileA(RIG_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          0, NULL);
        if (rig != INVALID_HANDLE_VALUE) break;
        Sleep(100);
    }
    if (rig == INVALID_HANDLE_VALUE) {
        printf("rigctl: cannot open %s, error %lu\n", RIG_USER_PATH,
               (unsigned long)GetLastError());
        return 1;
    }
    for (i = 1; i < argc; i++) {
        int done = step(argv[i]);
        if (done < 0) {
            printf("rigctl: unknown step '%s'\n", argv[i]);
            return 2;
        }
        if (!done) {
            printf("rigctl: step '%s' failed\n", argv[i]);
            return 1;
        }
    }
    CloseHandle(rig);
    return 0;
}
