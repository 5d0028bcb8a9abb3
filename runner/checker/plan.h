// The dry run: what the runner will do with every command number it looks
// up, and, evaluated on this machine (--here), which commands would run now,
// the log the run would write and its exit code.
#pragma once

#include <ostream>

#include "checker/checks.h"

namespace tarvolin::checker {

struct PlanOptions {
  bool here = false;  // evaluate gates, waits and lookups on this machine, read only
  bool canEvaluateHere = false;
};

void WritePlan(CheckContext& context, const PlanOptions& options, std::ostream& out);

}  // namespace tarvolin::checker
