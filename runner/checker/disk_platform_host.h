// The machine's platform for the native checker on a build machine: files
// from the local disk (Windows-style separators and letter case forgiven),
// profile values through the product's own profile reader, an empty
// registry. It reads only.
#pragma once

#include "services/platform.h"

namespace tarvolin::checker {

// The disk platform; every operation that would change the machine fails.
Platform& DiskPlatformInstance();

}  // namespace tarvolin::checker
