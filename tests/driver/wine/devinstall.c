/* devinstall: installs or removes a root-enumerated device for an INF, as
 * a device installer would, so that Wine's Plug and Play manager loads the
 * function driver the INF names for it.
 *
 *   devinstall install <inf path> <hardware id>
 *   devinstall remove <hardware id>
 *   devinstall stage <inf path>
 *
 * stage copies an INF into the system's INF folder (SetupCopyOEMInf), so
 * that a device a bus reports later finds its driver there.
 *
 * Exit code 0 on success, 1 on failure (the failing call is printed). */
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>
#include <stdio.h>
#include <string.h>

static int fail(const char *what)
{
    printf("devinstall: %s failed, error %lu\n", what, (unsigned long)GetLastError());
    return 1;
}

static int install(const char *inf, const char *hardwareId)
{
    GUID classGuid;
    char className[64];
    char fullInf[MAX_PATH];
    char ids[256];
    size_t idLength = strlen(hardwareId);
    SP_DEVINFO_DATA device;
    HDEVINFO set;
    BOOL reboot = FALSE;

    if (!GetFullPathNameA(inf, sizeof(fullInf), fullInf, NULL)) return fail("GetFullPathNameA");
    if (!SetupDiGetINFClassA(fullInf, &classGuid, className, sizeof(className), NULL))
        return fail("SetupDiGetINFClassA");
    set = SetupDiCreateDeviceInfoList(&classGuid, NULL);
    if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");

    device.cbSize = sizeof(device);
    if (!SetupDiCreateDeviceInfoA(set, "KELVO_X64", &classGuid, NULL, NULL, DICD_GENERATE_ID,
                                  &device))
        return fail("SetupDiCreateDeviceInfoA");

    /* The hardware id as a multi-string: the id, NUL, NUL. */
    if (idLength + 2 > sizeof(ids)) return fail("hardware id length");
    memset(ids, 0, sizeof(ids));
    memcpy(ids, hardwareId, idLength);
    if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (BYTE *)ids,
                                           (DWORD)(idLength + 2)))
        return fail("SetupDiSetDeviceRegistryPropertyA");
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device))
        return fail("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
    SetupDiDestroyDeviceInfoList(set);

    if (!UpdateDriverForPlugAndPlayDevicesA(NULL, hardwareId, fullInf, 0, &reboot))
        return fail("UpdateDriverForPlugAndPlayDevicesA");
    printf("devinstall: installed %s from %s\n", hardwareId, fullInf);
    return 0;
}

static int remove_device(const char *hardwareId)
{
    SP_DEVINFO_DATA device;
    HDEVINFO set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_ALLCLASSES);
    DWORD index;
    int removed = 0;

    if (set == INVALID_HANDLE_VALUE) return fail("SetupDiGetClassDevsA");
    device.cbSize = sizeof(device);
    for (index = 0; SetupDiEnumDeviceInfo(set, index, &device); index++) {
        char ids[1024];
        DWORD type;
        if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, &type,
                                               (BYTE *)ids, sizeof(ids) - 2, NULL))
            continue;
        ids[sizeof(ids) - 2] = ids[sizeof(ids) - 1] = 0;
        for (const char *id = ids; *id; id += strlen(id) + 1) {
            if (_stricmp(id, hardwareId) == 0) {
                if (!SetupDiCallClassInstaller(DIF_REMOVE, set, &device))
                    return fail("SetupDiCallClassInstaller(DIF_REMOVE)");
                removed++;
                break;
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    printf("devinstall: removed %d device(s) with %s\n", removed, hardwareId);
    return removed > 0 ? 0 : 1;
}

static int stage(const char *inf)
{
    char fullInf[MAX_PATH];
    char copied[MAX_PATH];

    if (!GetFullPathNameA(inf, sizeof(fullInf), fullInf, NULL)) return fail("GetFullPathNameA");
    if (!SetupCopyOEMInfA(fullInf, NULL, SPOST_PATH, 0, copied, sizeof(copied), NULL, NULL))
        return fail("SetupCopyOEMInfA");
    printf("devinstall: staged %s as %s\n", fullInf, copied);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "install") == 0) return install(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "remove") == 0) return remove_device(argv[2]);
    if (argc == 3 && strcmp(argv[1], "stage") == 0) return stage(argv[2]);
    printf("usage: devinstall install <inf> <hardware id> | devinstall remove <hardware id>"
           " | devinstall stage <inf>\n");
    return 2;
}
