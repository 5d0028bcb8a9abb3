#include "script/dta_batch.h"

namespace tarvolin {

// Placeholder until batch mode is built: counts nothing and runs nothing.
int CountDtaFiles() { return 0; }
CString GetApplicationFolder(const CString& dtaPath) { return dtaPath; }
void RunDtaBatch(bool show, bool stepByStep) {
  (void)show;
  (void)stepByStep;
}

}  // namespace tarvolin
