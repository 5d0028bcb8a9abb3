// A small application framework in place of MFC: only what the runner uses.
//
// The application object's InitInstance carries the whole run; when it
// returns FALSE the framework calls ExitInstance and the process ends with
// its result (0, since no message loop ever ran).
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/cstring.h"

namespace tarvolin {

using BOOL = int;
using UINT = unsigned int;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr int IDOK = 1;

// String resource holding the application title.
constexpr UINT AFX_IDS_APP_TITLE = 57344;
// The framework's About command.
constexpr UINT ID_APP_ABOUT = 57664;

class CObject {
 public:
  virtual ~CObject() = default;
};

class CCmdTarget;

// A message map: the commands a class handles, and the map of its base
// class, which is searched when the class's own entries do not match.
struct MessageMapEntry {
  UINT id;
  void (CCmdTarget::*handler)();
};
struct MessageMap {
  const MessageMap* base;
  const MessageMapEntry* entries;
  size_t count;
};

class CCmdTarget : public CObject {
 public:
  // Runs the handler of command `id` from the most derived message map that
  // lists it; false when no map in the chain handles it.
  bool OnCmdMsg(UINT id);

 protected:
  // The message map lookup: each class with a map of its own overrides it.
  virtual const MessageMap* GetMessageMap() const;
};

class CWinThread : public CCmdTarget {};

class CWinApp : public CWinThread {
 public:
  // Without a name, the title comes from string resource 57344.
  explicit CWinApp(const char* appName = nullptr);
  ~CWinApp() override;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return lastMessageParam_; }

  // The title every message box carries.
  CString AppTitle() const;

  static CWinApp* Current() { return current_; }

 private:
  const char* appName_;
  int lastMessageParam_ = 0;  // no message loop ever runs
  static CWinApp* current_;
};

// The framework's entry: InitInstance once, then (it returns FALSE)
// ExitInstance, whose result is the process exit code.
int AfxWinMain();

// True when a user can see and answer a box: the process's window station
// is visible and the process does not run in session 0, where no user has
// been since Windows Vista. Asked again for every box; the answer cannot
// change during a run, since the runner never changes its window station.
bool UserCanAnswerBoxes();

// A modal box: the text, the application title, OK only; the warning icon is
// added when the type names no icon; no owner window. Returns the button.
// Where no user can answer it (a service's window station, session 0) no box
// is shown and the call returns IDOK at once, as if answered, so that an
// unattended run ends instead of waiting for ever.
int AfxMessageBox(const CString& text, UINT type = MB_OK, UINT helpContext = 0);

// Support for hosting controls in dialogs; nothing in the runner uses it.
void AfxEnableControlContainer();

}  // namespace tarvolin
