// Program entry of TarvolinCheck.exe, a console program: the real Win32
// reads (profile values, file tests, registry) as the machine, read only.
#include <cstdlib>
#include <iostream>

#include "checker/check_program.h"
#include "services/platform_win32.h"

namespace {

std::string AbsolutePath(const std::string& path) {
  char* full = _fullpath(nullptr, path.c_str(), 0);
  if (full == nullptr) return path;
  std::string result(full);
  std::free(full);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  tarvolin::checker::CheckHost host{"TarvolinCheck.exe", tarvolin::Win32PlatformInstance(), true, true,
                                    AbsolutePath};
  return tarvolin::checker::RunCheckProgram(arguments, host, std::cout, std::cerr).exitCode;
}
