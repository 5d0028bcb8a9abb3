/* A stand-in program that records how it was started and exits with 0.
 *
 * Copied under another name (say shutdown.exe beside Tarvolin.exe, which
 * CreateProcessA finds first), it appends one line per start to the file
 * <its own path>.runs:
 *
 *   <command line> TAB show=<wShowWindow or "-" without STARTF_USESHOWWINDOW> TAB <current directory>
 *
 * An exit code other than 0 can be asked for with the environment variable
 * RECORD_RUN_EXIT_CODE. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  char self[MAX_PATH + 8];
  char cwd[MAX_PATH];
  STARTUPINFOA startup;
  FILE* out;
  const char* code = getenv("RECORD_RUN_EXIT_CODE");

  GetModuleFileNameA(NULL, self, MAX_PATH);
  strcat(self, ".runs");
  GetCurrentDirectoryA(sizeof cwd, cwd);
  GetStartupInfoA(&startup);
  out = fopen(self, "ab");
  if (out != NULL) {
    if (startup.dwFlags & STARTF_USESHOWWINDOW) {
      fprintf(out, "%s\tshow=%u\t%s\n", GetCommandLineA(), (unsigned)startup.wShowWindow, cwd);
    } else {
      fprintf(out, "%s\tshow=-\t%s\n", GetCommandLineA(), cwd);
    }
    fclose(out);
  }
  return code != NULL ? atoi(code) : 0;
}
