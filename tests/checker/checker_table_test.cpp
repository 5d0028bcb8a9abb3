// The table of scripts: each case file must give exactly the findings listed
// (line and id), and the clean ones none.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "checker/check_program.h"
#include "checker/disk_platform_host.h"

namespace tarvolin::checker {
namespace {

// Folder of the case scripts, given to the compiler as CHECKER_CASES_DIR.
const std::string kCases = CHECKER_CASES_DIR;

// A finding cut down to what the table compares; the ordering lets both lists be sorted, so the
// order in which the checker reports findings does not matter.
struct Expected {
  std::string file;  // the file the finding names
  int line;
  std::string id;
  bool operator<(const Expected& other) const {
    return std::tie(file, line, id) < std::tie(other.file, other.line, other.id);
  }
  bool operator==(const Expected& other) const {
    return file == other.file && line == other.line && id == other.id;
  }
};

std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.file << ":" << e.line << " [" << e.id << "]";
}

// Checks against the real disk; the last member hands each path back unchanged.
CheckHost DiskHost() {
  return CheckHost{"tarvolin-check", DiskPlatformInstance(), false, false,
                   [](const std::string& path) { return path; }};
}

// Every checkable case must leave the error stream empty; only the cases in the last test write to
// it.
CheckOutcome Check(std::vector<std::string> arguments) {
  std::ostringstream out, err;
  CheckOutcome outcome = RunCheckProgram(arguments, DiskHost(), out, err);
  EXPECT_EQ(err.str(), "");
  return outcome;
}

struct Case {
  std::string script;  // under the cases folder, or absolute
  std::vector<std::string> options;
  std::vector<Expected> findings;  // "" as file: the script itself
  // The checker's exit code for the case: 1 when an error is found, 0 when the findings are only
  // warnings or there are none.
  int exitCode;
};

// The dta file that dta_main.ini names; its findings carry this path instead of the script's.
const std::string kDta = "C:\\Images\\DTA\\ABCDE123.dta";

TEST(CheckerTableTest, EachScriptGivesItsFindings) {
  // A --map value that makes C:\Images resolve to the images folder under the cases, so that dta
  // files named by Windows paths are found on this disk.
  const std::string images = "C:\\Images=" + kCases + "/images";
  const Case cases[] = {
      {"clean.ini", {}, {}, 0},
      {EXAMPLES_DIR "/Tarvolin.ini", {}, {{"", 3, "no-error-quit"}}, 0},
      {"commands.ini", {},
       {{"", 3, "switch-off"}, {"", 4, "switch-off"}, {"", 5, "switch-off"}, {"", 6, "switch-value"},
        {"", 7, "number-value"}, {"", 10, "quit-misspelled"}, {"", 13, "arguments-in-program"},
        {"", 16, "msi-case"}, {"", 19, "unquoted-blank-path"}, {"", 21, "misnamed-command-section"},
        {"", 24, "misnamed-command-section"}, {"", 27, "unreachable-command"},
        {"", 31, "unconditional-quit"}, {"", 32, "unknown-key"}, {"", 33, "duplicate-key"}},
       1},
      {"registry_env.ini", {},
       {{"", 7, "registry-root"}, {"", 8, "registry-root"}, {"", 8, "registry-blank"},
        {"", 9, "env-in-registry"}, {"", 9, "wait-timeout"}, {"", 13, "env-text-dropped"},
        {"", 14, "env-second-variable"}, {"", 15, "env-text-dropped"}, {"", 15, "env-unclosed"},
        {"", 15, "wait-timeout"}, {"", 23, "number-value"}, {"", 24, "wait-timeout"}},
       1},
      {"structure.ini", {},
       {{"", 1, "key-outside-section"}, {"", 5, "line-without-equals"}, {"", 7, "duplicate-key"},
        {"", 11, "duplicate-section"}, {"", 14, "missing-cmd-name"}, {"", 15, "unknown-section"}},
       0},
      {"bom.ini", {}, {{"", 1, "byte-order-mark"}, {"", 1, "no-description"}}, 1},
      {"not_a_profile.ini", {}, {{"", 1, "not-a-profile"}}, 1},
      // A UTF-16 file with its byte-order mark is read like its ANSI twin.
      {"utf16.ini", {}, {}, 0},
      {"long.ini", {}, {{"", 7, "value-cut"}}, 1},
      {"cmdscript/Tarvolin.ini", {}, {{"", 5, "found-only-as-cmd"}}, 1},
      {"programs.ini", {"--map", "C:\\=" + kCases + "/drive_c"},
       {{"", 5, "program-not-found"}, {"", 9, "msi-prefix-added"}, {"", 9, "program-not-found"}}, 0},
      {"dta_main.ini", {"--map", images},
       {{"", 7, "dta-file-missing"}, {"", 8, "dta-stray-word"}, {"", 12, "cmd-name-ignored"},
        {kDta, 3, "arguments-in-program"}, {kDta, 5, "msi-case"}, {kDta, 6, "program-skipped"},
        {kDta, 7, "unread-key"}, {kDta, 8, "unreachable-command"}, {kDta, 10, "value-cut"}},
       1},
      // Without the map the dta files cannot be reached: that is said, and
      // the run's own faults are still found.
      {"dta_main.ini", {},
       {{"", 6, "dta-unreachable"}, {"", 7, "dta-unreachable"}, {"", 8, "dta-stray-word"},
        {"", 12, "cmd-name-ignored"}, {"", 8, "dta-key-missing"}},
       1},
      {"dta_count.ini", {}, {{"", 1, "dta-key-missing"}, {"", 4, "dta-key-unread"}}, 1},
      {"dta_none.ini", {}, {{"", 2, "no-dta-file"}}, 1},
      {"clean_dta.ini", {"--map", images}, {}, 0},
  };
  for (const Case& c : cases) {
    // A script starting with "/" is an absolute path (the example under EXAMPLES_DIR); any other
    // is relative to the cases folder.
    const std::string script = c.script[0] == '/' ? c.script : kCases + "/" + c.script;
    std::vector<std::string> arguments = c.options;
    arguments.push_back(script);
    CheckOutcome outcome = Check(arguments);
    std::vector<Expected> got, want;
    for (const Finding& finding : outcome.findings) {
      // Findings in the script itself are filed under "", the table's name for it; findings in
      // other files keep their path.
      got.push_back({finding.file == script ? "" : finding.file, finding.line, finding.id});
    }
    want = c.findings;
    // Both lists are sorted so that only their contents are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.script;
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.script;
  }
}

// structure.ini has findings yet exits with 0, so none is an error by default; --werror raises the
// code to 1. Each --ignore drops one id, and the count check holds because each of the two ids
// occurs once in that script.
TEST(CheckerOptionsTest, IgnoreAndWerrorDecideTheExitCode) {
  const std::string script = kCases + "/structure.ini";
  EXPECT_EQ(Check({script}).exitCode, 0);
  EXPECT_EQ(Check({"--werror", script}).exitCode, 1);
  CheckOutcome ignored = Check({"--ignore", "duplicate-key", "--ignore", "key-outside-section", script});
  for (const Finding& finding : ignored.findings) {
    EXPECT_NE(finding.id, "duplicate-key");
    EXPECT_NE(finding.id, "key-outside-section");
  }
  EXPECT_EQ(ignored.findings.size(), Check({script}).findings.size() - 2);
}

// Each list here cannot be acted on: a missing file, a folder, an unknown format, an unknown id, a
// map without "=", an unknown option, no script, two scripts, and --plan --here on the native
// program.
TEST(CheckerOptionsTest, WhatCannotBeCheckedEndsWithCodeTwoAndOneLine) {
  const std::vector<std::string> bad[] = {
      {kCases + "/no_such_file.ini"},
      {kCases},  // a folder
      {"--format", "xml", kCases + "/clean.ini"},
      {"--ignore", "no-such-id", kCases + "/clean.ini"},
      {"--map", "C:\\", kCases + "/clean.ini"},
      {"--bogus", kCases + "/clean.ini"},
      {},
      {kCases + "/clean.ini", kCases + "/bom.ini"},
      {"--plan", "--here", kCases + "/clean.ini"},  // the native program cannot evaluate the target
  };
  for (const auto& arguments : bad) {
    std::ostringstream out, err;
    CheckOutcome outcome = RunCheckProgram(arguments, DiskHost(), out, err);
    // Each gives code 2, exactly one line on the error stream starting with the program's name,
    // and nothing on standard output.
    EXPECT_EQ(outcome.exitCode, 2);
    std::string message = err.str();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(message.rfind("tarvolin-check: ", 0), 0u) << message;
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace tarvolin::checker
