#include "services/lumet_app.h"

#include "script/run_control.h"

namespace tarvolin {

bool CLumetApp::OnCmdMsg(UINT id) {
  if (id == ID_APP_ABOUT) {
    OnAppAbout();
    return true;
  }
  return false;
}

BOOL CLumetApp::InitInstance() {
  AfxEnableControlContainer();
  RunInstance();
  return FALSE;
}

void CLumetApp::OnAppAbout() {
  // The About dialog is added with the framework's dialog support.
}

}  // namespace tarvolin
