// The real Win32 platform of Tarvolin.exe (platform_win32.cpp).
#pragma once

#include "services/platform.h"

namespace tarvolin {

Platform& Win32PlatformInstance();

}  // namespace tarvolin
