/*
 * Builds the numbered error and warning lines of the run log from process-wide counters and ends
 * the run on a fatal error.
 */
#include "script/issue_numbers.h"

#include <cstdlib>

#include "services/app_framework.h"
#include "services/platform.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {
const CString kIndent(25, ' ');
}  // namespace

CString NextIssueNumber(const CString& kind) {
  // Only the exact kind "err" raises the error count; the pre-increment makes the first number 1.
  if (kind == "err") return IntToText(++g_errorCount);
  return IntToText(++g_warningCount);
}

CString ErrorLineText(const CString& number) { return kIndent + number + " error"; }

CString WarningLineText(const CString& number) { return kIndent + number + " Warning"; }

void WriteErrorLine() {
  g_errorNumber = NextIssueNumber("err");
  WriteLog(ErrorLineText(g_errorNumber));
}

void WriteWarningLine() {
  g_warningNumber = NextIssueNumber("warning");
  WriteLog(WarningLineText(g_warningNumber));
}

void ReportFatalError(const CString& text) {
  // The box comes before any log write. The stamp is refreshed once, so the error line, the text
  // and the exit line share it.
  AfxMessageBox(text);
  UpdateLogTime();
  WriteErrorLine();
  WriteLog(text);
  WriteLog("Tarvolin.exe exit");
  CurrentPlatform().ExitProcess(-1);
  std::abort();  // not reached: the platform's exit does not return
}

}  // namespace tarvolin
