// Program entry of the native tarvolin-check: the local disk as the machine.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>

#include "checker/check_program.h"
#include "checker/disk_platform_host.h"

namespace {

// Returns a path starting with "/" unchanged and joins any other path to the working directory
// from getcwd(nullptr, 0), whose buffer this code frees. If getcwd fails, the relative path is
// returned as given, and an empty path becomes the working directory plus "/".
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  std::string result = cwd ? std::string(cwd) + "/" + path : path;
  std::free(cwd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  tarvolin::checker::CheckHost host{"tarvolin-check", tarvolin::checker::DiskPlatformInstance(), false, false,
                                    AbsolutePath};
  return tarvolin::checker::RunCheckProgram(arguments, host, std::cout, std::cerr).exitCode;
}
