/* Starts a command line on a desktop of a new window station, as a
 * deployment service starts programs where no user can see a window, waits
 * for it with a time-out and prints its full 32-bit exit code ("-1"), or
 * "timeout" when it is still running then (it is ended).
 *
 *   run_on_hidden_station.exe <time-out ms> C:\Apps\Tarvolin.exe
 *
 * Prints "<step> failed <error>" on stderr and exits with 127 when the
 * station, the desktop or the child cannot be made. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

/* The text after the first token of a command line. */
static char* SkipToken(char* line) {
  if (*line == '"') {
    ++line;
    while (*line != '\0' && *line != '"') ++line;
    if (*line == '"') ++line;
  } else {
    while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
  }
  while (*line == ' ' || *line == '\t') ++line;
  return line;
}

static int Failed(const char* step) {
  fprintf(stderr, "%s failed %lu\n", step, (unsigned long)GetLastError());
  return 127;
}

int main(void) {
  char* timeoutText = SkipToken(GetCommandLineA());
  DWORD timeout = (DWORD)strtoul(timeoutText, NULL, 10);
  char* commandLine = SkipToken(timeoutText);
  STARTUPINFOA startup;
  PROCESS_INFORMATION info;
  DWORD code = 0;

  HWINSTA own = GetProcessWindowStation();
  HWINSTA station = CreateWindowStationA("TarvolinUnseen", 0, WINSTA_ALL_ACCESS, NULL);
  if (station == NULL) return Failed("CreateWindowStation");
  /* A desktop is made on the calling process's window station. */
  if (!SetProcessWindowStation(station)) return Failed("SetProcessWindowStation");
  HDESK desktop = CreateDesktopA("Unseen", NULL, NULL, 0, GENERIC_ALL, NULL);
  if (desktop == NULL) return Failed("CreateDesktop");
  SetProcessWindowStation(own);

  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.lpDesktop = "TarvolinUnseen\\Unseen";
  if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
    return Failed("CreateProcess");
  }
  CloseHandle(info.hThread);
  if (WaitForSingleObject(info.hProcess, timeout) == WAIT_TIMEOUT) {
    TerminateProcess(info.hProcess, 1);
    printf("timeout\n");
  } else {
    GetExitCodeProcess(info.hProcess, &code);
    printf("%d\n", (int)code);
  }
  fflush(stdout);
  CloseHandle(info.hProcess);
  CloseDesktop(desktop);
  CloseWindowStation(station);
  return 0;
}
