/* Starts the command line that follows its own name, waits for it and prints
 * the child's full 32-bit exit code as a signed decimal ("-1"), which the
 * exit status Linux sees (the low 8 bits) cannot show.
 *
 *   run_exit_code.exe C:\Apps\Tarvolin.exe
 *
 * Prints "start failed <error>" on stderr and exits with 127 when the child
 * cannot be started. */
#include <windows.h>
#include <stdio.h>

/* The command line after the first token, which names this program. */
static char* SkipOwnName(char* line) {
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

int main(void) {
  char* rest = SkipOwnName(GetCommandLineA());
  STARTUPINFOA startup;
  PROCESS_INFORMATION info;
  DWORD code = 0;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, rest, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
    fprintf(stderr, "start failed %lu\n", (unsigned long)GetLastError());
    return 127;
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  printf("%d\n", (int)code);
  fflush(stdout);
  return 0;
}
