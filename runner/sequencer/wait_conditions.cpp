#include "sequencer/wait_conditions.h"

namespace tarvolin {

// Placeholder until the waits are built.
void WaitAfterCommand(const CString& number, const CString& commandLine, const CString& waitText,
                      int timeout) {
  (void)number;
  (void)commandLine;
  (void)waitText;
  (void)timeout;
}

}  // namespace tarvolin
