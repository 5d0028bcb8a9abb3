/* A stand-in program that records how and when it was started: appends its
 * command line, as the platform handed it over, as one line to
 * "<own name>.txt" beside its own executable (shutdown.exe writes
 * shutdown.txt). When RECORD_SNAPSHOT names a file, a copy of that file as
 * it is at this moment goes to "<own name>.seen" (for example the run log,
 * to show which lines were written before this program ran). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void CopyFileBytes(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  if (in != NULL && out != NULL) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, out);
  }
  if (in != NULL) fclose(in);
  if (out != NULL) fclose(out);
}

int main(void) {
  char path[MAX_PATH + 8];
  DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  char* dot = strrchr(path, '.');
  if (dot == NULL) dot = path + length;

  const char* snapshot = getenv("RECORD_SNAPSHOT");
  if (snapshot != NULL && snapshot[0] != '\0') {
    strcpy(dot, ".seen");
    CopyFileBytes(snapshot, path);
  }

  strcpy(dot, ".txt");
  FILE* record = fopen(path, "ab");
  if (record == NULL) return 1;
  fprintf(record, "%s\r\n", GetCommandLineA());
  fclose(record);
  return 0;
}
