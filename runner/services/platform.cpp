#include "platform.h"

#include <cstdlib>

namespace tarvolin {
namespace {
Platform* g_platform = nullptr;
}  // namespace

Platform& CurrentPlatform() {
  // A missing platform is a programming error in the entry point or a test.
  if (g_platform == nullptr) std::abort();
  return *g_platform;
}

void InstallPlatform(Platform* platform) { g_platform = platform; }

}  // namespace tarvolin
