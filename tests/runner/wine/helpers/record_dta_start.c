/* A stand-in program for the dta batch tests: appends one line
 * "<command line>|<current directory>" to the file named by the environment
 * variable DTA_START_RECORD (or to "<own name>.txt" beside itself when it is
 * not set), so that a test sees the order of the starts across folders. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(void) {
  char record[MAX_PATH + 8];
  DWORD length = GetEnvironmentVariableA("DTA_START_RECORD", record, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    length = GetModuleFileNameA(NULL, record, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    char* dot = strrchr(record, '.');
    strcpy(dot != NULL ? dot : record + length, ".txt");
  }
  char folder[MAX_PATH + 1];
  DWORD folderLength = GetCurrentDirectoryA(sizeof folder, folder);
  if (folderLength == 0 || folderLength >= sizeof folder) folder[0] = '\0';
  FILE* out = fopen(record, "ab");
  if (out == NULL) return 1;
  fprintf(out, "%s|%s\r\n", GetCommandLineA(), folder);
  fclose(out);
  return 0;
}
