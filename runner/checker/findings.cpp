/*
 * Holds the catalogue of every rule id with its level and short text, and the list that findings
 * are collected into. Add looks each id up in the catalogue, drops ids on the ignore list, and
 * stores the finding with the catalogue's level. A check therefore picks the id and the message,
 * but never the level. Count tallies the stored findings by level.
 */
#include "checker/findings.h"

#include <cstdlib>

namespace tarvolin::checker {

// The return after the switch covers a value outside the three named levels.
const char* LevelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Note: return "note";
  }
  return "note";
}

const std::vector<Rule>& Rules() {
  // Built once, on the first call, and shared after that. FindRule returns the first entry with a
  // given id, so a repeated id would hide any later entry.
  static const std::vector<Rule> rules = {
      // The file as a whole.
      {"not-a-profile", Level::Error, "the file is no profile: no section, or binary bytes"},
      {"byte-order-mark", Level::Error, "a UTF-8 byte-order mark hides the first section"},
      {"no-general-section", Level::Warning, "no [general] section: every setting takes its default"},
      {"duplicate-section", Level::Warning, "a section is written twice; only the first is read"},
      {"duplicate-key", Level::Warning, "a key is written twice in a section; only the first is read"},
      {"key-outside-section", Level::Warning, "a key before the first section is never read"},
      {"line-without-equals", Level::Warning, "a line that is neither section, key nor comment is passed over"},
      {"unknown-section", Level::Note, "a section the runner never reads"},
      {"unknown-key", Level::Warning, "a key the runner never reads in its section (likely a typo)"},
      {"unread-key", Level::Error, "a numbered key whose number is never read"},
      // Values.
      {"switch-off", Level::Error, "a switch written as on in a form other than 1 is off"},
      {"switch-value", Level::Warning, "a switch value other than 0 or 1 is off"},
      {"number-value", Level::Warning, "a number with other characters is read up to them"},
      {"nofound-value", Level::Warning, "the value nofound is the same as an absent key"},
      {"value-cut", Level::Error, "a value longer than its buffer is cut without a word"},
      {"no-description", Level::Note, "no description: the log names the run \"nofound\""},
      // Commands.
      {"unreachable-command", Level::Error, "a command above the highest command number never runs"},
      {"misnamed-command-section", Level::Error, "a command section spelt other than [command N] is never read"},
      {"no-command-looked-up", Level::Error, "maxCmdNum below 1: no command is looked up"},
      {"missing-cmd-name", Level::Warning, "a command section without cmd_name is passed over without a line"},
      {"cmd-name-ignored", Level::Note, "cmd_name is not read in dta mode"},
      {"quit-misspelled", Level::Error, "a spelling of errorQuit that is not the quit word ends the run as a missing program"},
      {"unconditional-quit", Level::Warning, "errorQuit without a gate always ends the run"},
      {"quit-error-line", Level::Note, "errorquit (lower case) writes an error line when a file gate skips it"},
      {"no-error-quit", Level::Note, "no errorQuit gate: the run reports success whatever its programs return"},
      // Programs.
      {"arguments-in-program", Level::Error, "arguments without - or / are taken as part of the program"},
      {"unquoted-blank-path", Level::Warning, "an unquoted program path with blanks: the start tries its pieces"},
      {"msi-case", Level::Error, "a package named .MSI (not .msi) gets no installer prefix and cannot start"},
      {"msi-prefix-added", Level::Warning, "the line holds .msi without msiexec.exe, so the installer prefix is put in front"},
      {"found-only-as-cmd", Level::Error, "the program is found only as a .cmd file, which the start cannot run"},
      {"program-not-found", Level::Warning, "the program is in none of the places the runner looks"},
      {"program-skipped", Level::Warning, "the program part names nothing to run: passed over without a line"},
      // Registry references.
      {"registry-root", Level::Error, "a registry root that is not one of the five full names"},
      {"registry-blank", Level::Warning, "a blank before a comma belongs to the key path or value name"},
      {"env-in-registry", Level::Warning, "per-cent signs in a registry reference are not expanded"},
      // File values with environment variables.
      {"env-text-dropped", Level::Error, "text in front of the first % is dropped"},
      {"env-second-variable", Level::Error, "only the first %VAR% is expanded"},
      {"env-unclosed", Level::Warning, "a single % : the name is empty and the text after it is used"},
      // Waits.
      {"wait-timeout", Level::Warning, "a file or registry wait with timeout unset, 0 or negative gives up at once"},
      // dta mode.
      {"no-dta-file", Level::Error, "dta=1 but no word names a dta key: the run ends at once"},
      {"dta-stray-word", Level::Warning, "a word holding dta_full_name that is no dta key still counts as a dta file"},
      {"dta-key-missing", Level::Error, "a dta key the count makes the runner read is not set: the run ends there"},
      {"dta-key-unread", Level::Error, "a dta key beyond the count is never read"},
      {"dta-keys-unused", Level::Warning, "dta keys in a script not in dta mode are never read"},
      {"dta-file-missing", Level::Error, "a listed dta file does not exist: the run ends there"},
      {"dta-unreachable", Level::Note, "a dta file that cannot be reached from here is not checked"},
      {"dta-listed-twice", Level::Note, "the same dta file is listed twice and runs twice"},
      {"app-folder-shape", Level::Warning, "a dta path not shaped FOLDER\\XXX\\NNNNNNNN.EXT gives an odd application folder"},
      {"no-app-section", Level::Error, "a dta file without an [App] section runs nothing"},
  };
  return rules;
}

// Searches the catalogue linearly for an exact, case-sensitive id and returns nullptr when none
// matches. Each Add goes through this search.
const Rule* FindRule(const std::string& id) {
  for (const Rule& rule : Rules()) {
    if (id == rule.id) return &rule;
  }
  return nullptr;
}

// The catalogue lookup comes before the ignore list. A misspelt id therefore aborts even when it
// is on the ignore list, and ignored findings are never stored.
void FindingList::Add(const std::string& file, int line, const std::string& id,
                      const std::string& message) {
  const Rule* rule = FindRule(id);
  // An id outside the catalogue is a fault of the checker itself.
  if (rule == nullptr) std::abort();
  if (ignored_.count(id) != 0) return;
  findings_.push_back({file, line, id, rule->level, message});
}

// Scans every stored finding. Ignored ids were never stored, so they are not counted.
int FindingList::Count(Level level) const {
  int count = 0;
  for (const Finding& finding : findings_) {
    if (finding.level == level) ++count;
  }
  return count;
}

}  // namespace tarvolin::checker
