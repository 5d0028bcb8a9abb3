/* A child for the runner's tests: exits with the code given as its last
 * argument (decimal or 0x-prefixed hexadecimal, all 32 bits), so that a
 * script can write "exit_with.exe -c 3010" with an option marker. */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  UINT code = argc > 1 ? (UINT)strtoul(argv[argc - 1], NULL, 0) : 0;
  ExitProcess(code);
}
