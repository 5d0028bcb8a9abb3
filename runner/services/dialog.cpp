#include "services/dialog.h"

#include "services/platform.h"

namespace tarvolin {

int CDialog::DoModal() { return CurrentPlatform().DialogBox(templateId_); }

}  // namespace tarvolin
