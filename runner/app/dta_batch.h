// Batch mode over the application description (dta) files that the main
// script lists under dta_full_name, dta_full_name1, dta_full_name2, ...
#pragma once

#include "script/dta_list.h"

namespace tarvolin {

// Runs the commands of every listed dta file in key order; a faulty list
// or a missing file ends the process with a fatal error.
void RunDtaBatch(bool show, bool stepByStep);

// Counts the words of the main script that name a dta key (0 when the
// script cannot be opened).
int CountDtaFiles();

}  // namespace tarvolin
