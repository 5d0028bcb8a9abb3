// The About box (dialog 100): the program's name, version and notice.
#pragma once

#include "services/dialog.h"

namespace tarvolin {

class CAboutDlg : public CDialog {
 public:
  CAboutDlg();
  ~CAboutDlg() override;

 protected:
  // Its message map is empty: OK ends the dialog, nothing else happens.
  const MessageMap* GetMessageMap() const override;
};

}  // namespace tarvolin
