/*
 * Routes commands through message-map chains, keeps the one current application object and the
 * entry that runs it, and shows message boxes only where a user can answer them.
 */
#include "services/app_framework.h"

#include "services/platform.h"

namespace tarvolin {

const MessageMap* CCmdTarget::GetMessageMap() const {
  static const MessageMap kEmpty{nullptr, nullptr, 0};
  return &kEmpty;
}

bool CCmdTarget::OnCmdMsg(UINT id) {
  // Maps are searched from the most derived class toward its bases, so a derived entry for an id
  // hides a base entry for the same id.
  for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
    for (size_t i = 0; i < map->count; ++i) {
      if (map->entries[i].id == id) {
        (this->*map->entries[i].handler)();
        return true;
      }
    }
  }
  return false;
}

CWinApp* CWinApp::current_ = nullptr;

// The last constructed application becomes current; the destructor clears it only when it still
// points to this object.
CWinApp::CWinApp(const char* appName) : appName_(appName) { current_ = this; }

CWinApp::~CWinApp() {
  if (current_ == this) current_ = nullptr;
}

CString CWinApp::AppTitle() const {
  if (appName_ != nullptr) return appName_;
  return CurrentPlatform().LoadResourceString(AFX_IDS_APP_TITLE);
}

int AfxWinMain() {
  CWinApp* app = CWinApp::Current();
  if (app == nullptr) return -1;
  if (!app->InitInstance()) return app->ExitInstance();
  // The runner never keeps running after InitInstance; a TRUE result would
  // start a message loop, which this framework does not have.
  return app->ExitInstance();
}

bool UserCanAnswerBoxes() {
  Platform& platform = CurrentPlatform();
  if (!platform.WindowStationVisible()) return false;
  std::optional<uint32_t> session = platform.ProcessSessionId();
  // An unknown session id counts as no user.
  return session.has_value() && *session != 0;
}

int AfxMessageBox(const CString& text, UINT type, UINT helpContext) {
  (void)helpContext;
  if (!UserCanAnswerBoxes()) return IDOK;
  // Example: MB_OK (0) names no icon and becomes 0x30; a type already holding any icon bits keeps
  // them.
  if ((type & MB_ICONMASK) == 0) type |= MB_ICONEXCLAMATION;
  CString title = CWinApp::Current() != nullptr ? CWinApp::Current()->AppTitle()
                                                : CurrentPlatform().LoadResourceString(AFX_IDS_APP_TITLE);
  return CurrentPlatform().MessageBox(text, title, type);
}

void AfxEnableControlContainer() {}

}  // namespace tarvolin
