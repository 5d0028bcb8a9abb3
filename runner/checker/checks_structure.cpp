/*
 * Checks a script's layout as the profile reader sees it, before any value is interpreted. It
 * looks at whether the file is a profile at all and at a byte-order mark hiding the first section.
 * It also finds keys and lines the reader passes over, repeated sections and keys, sections the
 * runner never looks up, and key names it never reads, offering the closest known name for a typo.
 * Section and key names are compared in lower case, and only the first of each name is checked
 * further. CommandSectionNumber, which the other checks use too, decides which section names count
 * as commands.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include "checker/checks.h"

namespace tarvolin::checker {
namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// "Exe_File3" -> ("exe_file", "3"); the digits at the end of a key name.
std::pair<std::string, std::string> SplitNumber(const std::string& name) {
  // Only the stem is lowered; a name with no trailing digits gives empty digits.
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  return {LowerCase(name.substr(0, end)), name.substr(end)};
}

// Digits starting at 1 with no leading zero and at most nine of them, so stoi cannot overflow: 7
// and 123 pass, while 07, 0 and the empty text fail.
bool CanonicalNumber(const std::string& digits) {
  return AllDigits(digits) && digits[0] != '0' && digits.size() <= 9;
}

// Levenshtein distance kept in one rolling row: row[j] holds the distance between the first i
// characters of a and the first j of b, and diagonal keeps the previous row's row[j-1]. Example:
// cmdname against cmd_name gives 1.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

enum class SectionRole { General, Command, App, Misnamed, Unknown };

// In a dta file only [App] counts. In a main script, a name that starts with command and has only
// digits and blanks after it, but is no exact command section, is misnamed, for example
// [Command3], [command  3] or [command 03]. A bare [command] is unknown.
SectionRole RoleOf(const std::string& name, ScriptKind kind) {
  if (kind == ScriptKind::Dta) return EqualsNoCase(name, "App") ? SectionRole::App : SectionRole::Unknown;
  if (EqualsNoCase(name, "general")) return SectionRole::General;
  if (CommandSectionNumber(name) >= 0) return SectionRole::Command;
  std::string lower = LowerCase(name);
  if (lower.rfind("command", 0) == 0) {
    std::string rest = lower.substr(7);
    rest.erase(std::remove(rest.begin(), rest.end(), ' '), rest.end());
    if (AllDigits(rest)) return SectionRole::Misnamed;
  }
  return SectionRole::Unknown;
}

// The plain key names accepted per section role; numbered dta, Exe_File and CmdLine keys are
// sorted out before this list is used.
const std::vector<std::string>& KnownKeys(SectionRole role) {
  static const std::vector<std::string> general = {
      "logFile", "show", "stepByStep", "dta", "reboot", "timeout", "maxCmdNum",
      "Application description", "dta_full_name"};
  static const std::vector<std::string> command = {"cmd_name", "checkFile", "checkNoFile", "checkReg",
                                                   "checkNoReg", "wait", "waitFile", "waitReg"};
  static const std::vector<std::string> app = {"Description", "Exe_File", "CmdLine"};
  static const std::vector<std::string> none;
  switch (role) {
    case SectionRole::General: return general;
    case SectionRole::Command: return command;
    case SectionRole::App: return app;
    default: return none;
  }
}

// The key's family when it is a numbered one: dta_full_name (bare is the
// first), Exe_File and CmdLine (from 1).
void CheckKeyName(const std::string& file, const ScriptKey& key, SectionRole role,
                  FindingList& findings) {
  auto [stem, digits] = SplitNumber(key.name);
  if (role == SectionRole::General && stem == "dta_full_name") {
    // dta_full_name and dta_full_name1 pass, while dta_full_name0 and dta_full_name01 are
    // reported.
    if (digits.empty() || CanonicalNumber(digits)) return;
    findings.Add(file, key.line, "unread-key",
                 key.name + " is never read: the first dta key is dta_full_name, then "
                 "dta_full_name1, dta_full_name2, ... without leading zeros");
    return;
  }
  if (role == SectionRole::App && (stem == "exe_file" || stem == "cmdline")) {
    // A bare Exe_File or CmdLine has empty digits and is reported too.
    if (CanonicalNumber(digits)) return;
    findings.Add(file, key.line, "unread-key",
                 key.name + " is never read: " + (stem == "exe_file" ? "Exe_File" : "CmdLine") +
                     " keys are numbered from 1 without leading zeros (Exe_File1, CmdLine1)");
    return;
  }
  const std::vector<std::string>& known = KnownKeys(role);
  for (const std::string& name : known) {
    if (EqualsNoCase(name, key.name)) return;
  }
  std::string message = key.name + " is not a key the runner reads here";
  std::string best;
  // Only names within an edit distance of 2 are suggested; on a tie the first known name in the
  // list wins, since the comparison is strict.
  size_t bestDistance = 3;
  for (const std::string& name : known) {
    size_t distance = EditDistance(LowerCase(name), LowerCase(key.name));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = name;
    }
  }
  if (!best.empty()) message += "; did you mean " + best + "?";
  findings.Add(file, key.line, "unknown-key", message);
}

}  // namespace

// Exactly one blank after command, then canonical digits: [Command 12] gives 12 and [command 0]
// gives 0, so callers can report it as below 1, while [command 012] and [command  1] give -1.
int CommandSectionNumber(const std::string& sectionName) {
  std::string lower = LowerCase(sectionName);
  if (lower.rfind("command ", 0) != 0) return -1;
  std::string digits = lower.substr(8);
  if (digits == "0") return 0;
  if (!CanonicalNumber(digits)) return -1;
  return std::stoi(digits);
}

bool CheckStructure(const std::string& file, const ScannedScript& script, ScriptKind kind,
                    FindingList& findings) {
  // A file with no section line still passes when its only section is hidden behind a byte-order
  // mark.
  if (script.binary || (script.sections.empty() && !script.hasHiddenSection)) {
    findings.Add(file, 1, "not-a-profile",
                 script.binary ? "the file holds zero bytes: it is no text profile (UTF-16 without its byte-order mark?); "
                                 "save it as ANSI text"
                               : "the file holds no [section] line: it is no profile, and every "
                                 "value the runner reads is absent");
    return false;
  }
  if (script.hasHiddenSection) {
    findings.Add(file, 1, "byte-order-mark",
                 "a UTF-8 byte-order mark stands in front of [" + script.hiddenSection +
                     "], so that section and its keys are not found; save the file without the mark");
  }
  for (const ScriptKey& key : script.keysOutside) {
    // Keys that appear outside any section while a section is hidden behind the mark are covered
    // by the byte-order-mark finding, so none of them is reported on its own.
    if (script.hasHiddenSection) break;
    findings.Add(file, key.line, "key-outside-section",
                 key.name + " stands before the first section and is never read");
  }
  for (int line : script.linesWithoutEquals) {
    findings.Add(file, line, "line-without-equals",
                 "this line is neither a section, a key=value line nor a ; comment, and is passed over");
  }

  std::map<std::string, int> firstSection;
  for (const ScriptSection& section : script.sections) {
    std::string lower = LowerCase(section.name);
    // Example: [General] after [general] is reported against the earlier line, and its keys are
    // not checked.
    auto [it, inserted] = firstSection.emplace(lower, section.line);
    if (!inserted) {
      findings.Add(file, section.line, "duplicate-section",
                   "[" + section.name + "] is written again; only the first one, line " +
                       std::to_string(it->second) + ", is read");
      continue;
    }
    SectionRole role = RoleOf(section.name, kind);
    if (role == SectionRole::Misnamed) {
      std::string digits;
      for (char c : section.name) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
      }
      size_t first = digits.find_first_not_of('0');
      // Leading zeros are dropped in the suggested name: [command 007] suggests [command 7], and
      // [command00] suggests [command 0].
      digits = first == std::string::npos ? "0" : digits.substr(first);
      findings.Add(file, section.line, "misnamed-command-section",
                   "[" + section.name + "] is never looked up: command sections are named [command " +
                       digits + "] (one blank, no leading zeros)");
      continue;
    }
    if (role == SectionRole::Unknown) {
      findings.Add(file, section.line, "unknown-section",
                   "[" + section.name + "] is a section the runner never reads");
      continue;
    }
    std::map<std::string, int> firstKey;
    for (const ScriptKey& key : section.keys) {
      auto [keyIt, keyInserted] = firstKey.emplace(LowerCase(key.name), key.line);
      if (!keyInserted) {
        findings.Add(file, key.line, "duplicate-key",
                     key.name + " is written again in [" + section.name + "]; only the first one, line " +
                         std::to_string(keyIt->second) + ", is read");
        continue;
      }
      CheckKeyName(file, key, role, findings);
      // Only the exact lower-case nofound, bare or in double quotes, is reported.
      if (key.value == "nofound" || key.value == "\"nofound\"") {
        findings.Add(file, key.line, "nofound-value",
                     key.name + "=nofound is the same as an absent key");
      }
    }
  }
  // A [general] hidden behind the mark is already reported, so it draws no second finding.
  if (kind == ScriptKind::Main && script.FindSection("general") == nullptr &&
      !(script.hasHiddenSection && EqualsNoCase(script.hiddenSection, "general"))) {
    findings.Add(file, 1, "no-general-section",
                 "there is no [general] section: every setting takes its default (15 commands, no "
                 "time-out, log in c:\\windows\\temp)");
  }
  return true;
}

}  // namespace tarvolin::checker
