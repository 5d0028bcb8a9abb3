#include "services/dialog.h"

#include "services/platform.h"

namespace tarvolin {

int CDialog::DoModal() {
  // Like a message box, a dialog nobody can see ends at once as if with OK.
  if (!UserCanAnswerBoxes()) return IDOK;
  return CurrentPlatform().DialogBox(templateId_);
}

}  // namespace tarvolin
