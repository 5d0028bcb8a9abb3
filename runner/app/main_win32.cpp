// Program entry of Tarvolin.exe: install the real platform and hand over to
// the framework, whose result is the process exit code.
//
// <windows.h> is left out on purpose: its macros (TRUE, MB_OK, IDOK, ...)
// clash with the framework's own names. WinMain has C linkage, so this
// declaration matches the one the runtime's start-up code calls.
#include "services/app_framework.h"
#include "services/platform_win32.h"

struct HINSTANCE__;

extern "C" int WinMain(HINSTANCE__* /*instance*/, HINSTANCE__* /*previous*/, char* /*commandLine*/,
                       int /*showCommand*/) {
  tarvolin::InstallPlatform(&tarvolin::Win32PlatformInstance());
  return tarvolin::AfxWinMain();
}
