// Opening the run log's file without following a link at its name.
//
// The default log folder lets every user create files in it, and the runner
// usually runs elevated. A link planted as Tarvolin.log (symbolic or hard, or
// dangling) must not make the runner write, or create, a file the planter
// names. So the name is opened without following a reparse point and the
// opened handle is judged, not the path before opening, so that nothing can
// be swapped in between. The folder itself is used as it is named.
#pragma once

#include <memory>
#include <string>

#include "services/platform.h"

namespace tarvolin {

constexpr const char* kLogFileName = "Tarvolin.log";

// "<folder>\Tarvolin.log", opened for appending only. An existing file is
// used when the opened handle is a plain file (no folder, device or reparse
// point) with one link, whose final path is the folder's own final path and
// the name Tarvolin.log (letter case aside). A missing one is created new,
// which fails when anything, a dangling link too, holds the name. Null when
// no such file could be had.
std::unique_ptr<LogFile> OpenOwnLogFile(const std::string& folder);

}  // namespace tarvolin
