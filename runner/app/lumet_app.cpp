/*
 * Holds the runner's application object: InitInstance runs the whole program and returns FALSE so
 * the framework ends, and the message map routes the About command to OnAppAbout.
 */
#include "app/lumet_app.h"

#include "app/run_control.h"
#include "services/about_dlg.h"

namespace tarvolin {

const MessageMap* CLumetApp::GetMessageMap() const {
  static const MessageMapEntry kEntries[] = {
      {ID_APP_ABOUT, static_cast<void (CCmdTarget::*)()>(&CLumetApp::OnAppAbout)},
  };
  // The entry count 1 must match the length of kEntries.
  static const MessageMap kMap{CWinApp::GetMessageMap(), kEntries, 1};
  return &kMap;
}

BOOL CLumetApp::InitInstance() {
  AfxEnableControlContainer();
  RunInstance();
  return FALSE;
}

void CLumetApp::OnAppAbout() {
  CAboutDlg aboutDlg;
  aboutDlg.DoModal();
}

}  // namespace tarvolin
