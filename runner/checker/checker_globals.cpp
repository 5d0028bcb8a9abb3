// The process-wide state of the runner's core, for the checker's process.
// The checker sets the program folder; the log and issue numbers stay
// unused, since the checker writes no log.
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "services/run_log.h"

namespace tarvolin {

CString g_logTime;
LogStream g_logFile;
CString g_errorNumber;
CString g_warningNumber;
CString g_programFolder;

bool g_logOpen = false;
int g_errorCount = 0;
int g_warningCount = 0;

}  // namespace tarvolin
