// The runner's process-wide objects, defined in one translation unit so that
// they are constructed in this order (and destroyed in the reverse order by
// the runtime library's exit processing, after a fatal exit too).
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "app/lumet_app.h"
#include "services/run_log.h"

namespace tarvolin {

CLumetApp theApp;
CString g_logTime;
LogStream g_logFile;
CString g_errorNumber;
CString g_warningNumber;
CString g_programFolder;

bool g_logOpen = false;
int g_errorCount = 0;
int g_warningCount = 0;

}  // namespace tarvolin
