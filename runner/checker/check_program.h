// The checker program: options, the set-up of the read-only platform, the
// check or the plan, and the exit code.
//
//   tarvolin-check [--ignore ID]... [--werror] [--format text|sarif|json]
//                  [--map PREFIX=DIR]... [--plan [--here]] PATH\Tarvolin.ini
//
// Exit codes: 0 no errors, 1 errors (warnings too with --werror), 2 the
// check could not be made.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "checker/findings.h"
#include "services/platform.h"

namespace tarvolin::checker {

constexpr int kExitClean = 0;
constexpr int kExitFindings = 1;
constexpr int kExitCannotCheck = 2;

// What the program entry knows about the machine it runs on.
struct CheckHost {
  std::string programName;  // in messages and as the SARIF tool name
  Platform& machine;        // reads local paths
  // Windows: an unmapped Windows path is a local path. Elsewhere it cannot
  // be reached.
  bool windowsPaths;
  // --here is offered where the machine's files and registry are the
  // target's (Windows).
  bool canEvaluateHere;
  // The absolute local path of a path given on the command line.
  std::function<std::string(const std::string&)> absolutePath;
};

struct CheckOutcome {
  int exitCode;
  std::vector<Finding> findings;
};

// Runs the program with its arguments (without the program name); writes
// the report or plan to `out` and the one-line reason for exit code 2 to
// `err`.
CheckOutcome RunCheckProgram(const std::vector<std::string>& arguments, const CheckHost& host,
                             std::ostream& out, std::ostream& err);

}  // namespace tarvolin::checker
