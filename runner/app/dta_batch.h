// Batch mode over the application description (dta) files that the main
// script lists under dta_full_name, dta_full_name1, dta_full_name2, ...
#pragma once

#include <string>

#include "services/cstring.h"

namespace tarvolin {

// Runs the commands of every listed dta file in key order; a faulty list
// or a missing file ends the process with a fatal error.
void RunDtaBatch(bool show, bool stepByStep);

// Counts the words of the main script that name a dta key (0 when the
// script cannot be opened).
int CountDtaFiles();
// The word scan on a script's text: words are runs of bytes between white
// space (blank, tab, LF, VT, FF, CR); a word counts when it contains
// "dta_full_name" and not ";dta_full_name" (case-sensitive).
int CountDtaFilesIn(const std::string& text);

// head (path without its last 16 characters) + "APP" + first 5 of the last
// 12 characters + "\".
CString GetApplicationFolder(const CString& dtaPath);

// "" for the first dta key, the decimal index for the others.
CString DtaKeySuffix(int index);

}  // namespace tarvolin
