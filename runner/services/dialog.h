// Modal dialogs built from the program's own dialog templates.
#pragma once

#include "services/app_framework.h"

namespace tarvolin {

class CDialog : public CCmdTarget {
 public:
  // A dialog on template `templateId`; it has no parent window.
  explicit CDialog(UINT templateId) : templateId_(templateId) {}
  ~CDialog() override = default;

  // Shows the dialog and returns when OK or Cancel ends it, with that button;
  // where no user can answer it, returns IDOK at once without showing it.
  virtual int DoModal();

 private:
  UINT templateId_;
};

}  // namespace tarvolin
