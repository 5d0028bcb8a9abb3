/* A child that keeps running: sleeps for the milliseconds given as its last
 * argument, then exits with 0. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  Sleep(argc > 1 ? (DWORD)strtoul(argv[argc - 1], NULL, 0) : 0);
  return 0;
}
