// Error and warning numbers of the run log, counted across the whole
// process (through every dta file), and the fatal-error exit.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

extern CString g_errorNumber;    // latest error number text
extern CString g_warningNumber;  // latest warning number text
extern int g_errorCount;
extern int g_warningCount;

// Raises the error count for kind "err", the warning count for any other
// kind, and returns the new count as decimal text.
CString NextIssueNumber(const CString& kind);

// The issue lines for a number: 25 blanks + number + " error" / " Warning".
CString ErrorLineText(const CString& number);
CString WarningLineText(const CString& number);

// Takes the next error number and writes its line: 25 blanks + number +
// " error". The caller refreshes the stamp first.
void WriteErrorLine();
// Takes the next warning number and writes 25 blanks + number + " Warning".
void WriteWarningLine();

// Box with the text, then (under one stamp) the error line, the text and
// "Tarvolin.exe exit"; ends the process with exit code -1.
[[noreturn]] void ReportFatalError(const CString& text);

}  // namespace tarvolin
