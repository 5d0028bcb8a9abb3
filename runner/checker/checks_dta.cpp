// dta mode: the list of dta files in the main script and each dta file.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "checker/checks.h"
#include "script/dta_list.h"
#include "script/script_file.h"

namespace tarvolin::checker {
namespace {

// A key of [general] that names a dta file: dta_full_name, dta_full_name1, ...
// (its index), or -1.
int DtaKeyIndex(const std::string& keyName) {
  // Example: dta_full_name gives 0 and DTA_FULL_NAME7 gives 7, while dta_full_name0,
  // dta_full_name07 and dta_full_name1x give -1. More than nine digits are refused, so stoi cannot
  // overflow.
  std::string lower = LowerCase(keyName);
  if (lower.rfind("dta_full_name", 0) != 0) return -1;
  std::string digits = lower.substr(13);
  if (digits.empty()) return 0;
  if (digits[0] == '0' || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return -1;
  }
  return std::stoi(digits);
}

// The application folder fits the rule when the path ends in
// \XXX\NNNNNNNN.EEE (a three-character folder and an 8.3 file name).
bool FitsFolderRule(const std::string& path) {
  // Offsets are counted from the end: in ...\APP\SETUP001.DTA the characters at length-17 and
  // length-13 are backslashes and length-4 is the dot. The three folder characters and the twelve
  // file-name characters may hold no further backslash.
  size_t length = path.size();
  return length >= 17 && path[length - 17] == '\\' && path[length - 13] == '\\' &&
         path[length - 4] == '.' && path.substr(length - 16, 3).find('\\') == std::string::npos &&
         path.substr(length - 12).find('\\') == std::string::npos;
}

// The number after stem in a key name, compared without letter case and counted from 1 with no
// leading zero: Exe_File12 gives 12, while Exe_File, Exe_File0 and Exe_File012 give -1.
int KeyNumber(const std::string& name, const char* stem) {
  std::string lower = LowerCase(name);
  std::string prefix = LowerCase(stem);
  if (lower.rfind(prefix, 0) != 0) return -1;
  std::string digits = lower.substr(prefix.size());
  if (digits.empty() || digits[0] == '0' || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return -1;
  }
  return std::stoi(digits);
}

// Checks one dta file: its structure, its [App] section and Description, the length of each
// Exe_File and CmdLine value, and every command number up to highest, which goes through the same
// program check as the main script. A file that is no profile is not looked at further.
void CheckDtaFile(CheckContext& context, const std::string& path, const std::string& text, int highest) {
  FindingList& findings = context.findings;
  ScannedScript script = ScanScript(text);
  if (!CheckStructure(path, script, ScriptKind::Dta, findings)) return;
  const ScriptSection* app = script.FindSection("App");
  if (app == nullptr) {
    findings.Add(path, 1, "no-app-section",
                 "there is no [App] section: the application has no programs, and its description "
                 "reads \"nofound\"");
    return;
  }
  if (script.FindKey("App", "Description") == nullptr) {
    findings.Add(path, app->line, "no-description",
                 "no Description: the log names the application \"nofound\"");
  }
  // The application folder is derived from the dta path and handed to every command model read
  // from this file.
  const CString appFolder = GetApplicationFolder(path);
  std::set<int> numbers;
  for (const ScriptKey& key : app->keys) {
    int exe = KeyNumber(key.name, "Exe_File");
    int args = KeyNumber(key.name, "CmdLine");
    // A key name matches at most one of the two stems, so the max picks the number that matched.
    int number = std::max(exe, args);
    if (number < 0) continue;
    // Exe_File values are measured against the value buffer and CmdLine values against the
    // command-line buffer.
    CheckLength(context, path, key.line, "App", key.name, path, exe >= 0 ? kValueBufferSize : kCmdLineBufferSize);
    if (number > highest) {
      findings.Add(path, key.line, "unreachable-command",
                   key.name + " belongs to command " + std::to_string(number) +
                       ", which is above the main script's highest command number " +
                       std::to_string(highest) + " and never runs");
      continue;
    }
    // The set merges Exe_File3 and CmdLine3 into one command 3 and visits the commands in
    // ascending order.
    numbers.insert(number);
  }
  for (int number : numbers) {
    CommandModel command = ReadCommand(number, true, path, appFolder, Expansion::Symbolic);
    const std::string n = std::to_string(number);
    const ScriptKey* exe = script.FindKey("App", "Exe_File" + n);
    // The finding points at the CmdLine key when it is found, and otherwise at the [App] line.
    if (exe == nullptr) {
      const ScriptKey* args = script.FindKey("App", "CmdLine" + n);
      findings.Add(path, args ? args->line : app->line, "program-skipped",
                   "CmdLine" + n + " without Exe_File" + n + ": command " + n +
                       " holds the word nofound and is passed over without a line");
      continue;
    }
    CheckProgram(context, path, exe->line, command);
  }
}

}  // namespace

// Follows the runner's dta list. The count comes from a word scan of the whole main file rather
// than from its keys, so stray words that hold dta_full_name are reported first. Each counted key
// is then read the way the runner reads it and checked. The check stops where the runner would
// stop with a fatal error.
void CheckDtaList(CheckContext& context, int highest) {
  FindingList& findings = context.findings;
  const std::string& file = context.mainFile;
  const ScriptSection* general = context.main.FindSection("general");
  const int generalLine = general ? general->line : 1;

  // The word scan as the runner makes it, and which words are no dta key.
  const int count = CountDtaFilesIn(context.mainText);
  std::set<int> keyLines;
  if (general != nullptr) {
    for (const ScriptKey& key : general->keys) {
      if (DtaKeyIndex(key.name) >= 0) keyLines.insert(key.line);
    }
  }
  int lastStrayLine = 0;
  // A counted word passes only when it starts a line that the profile scan took as a dta key; in a
  // comment, a value or anywhere else it raises the count.
  ForEachWord(context.mainText, [&](size_t offset, std::string_view word) {
    if (!WordNamesDtaKey(word)) return;
    int line = context.main.LineAt(offset);
    size_t lineStart = context.main.lineStarts[line - 1];
    std::string before = context.mainText.substr(lineStart, offset - lineStart);
    // Anything other than blanks in front of the word on its line, or a line that holds no dta
    // key, makes the word stray.
    bool startsKeyLine = before.find_first_not_of(" \t") == std::string::npos && keyLines.count(line) != 0;
    if (startsKeyLine) return;
    // The last stray line is remembered, because keys that the count reaches but the script lacks
    // are reported there.
    lastStrayLine = line;
    findings.Add(file, line, "dta-stray-word",
                 "the word \"" + std::string(word) + "\" holds dta_full_name and counts as one more "
                 "dta file (the count is " + std::to_string(count) + "); put the ; right in front of "
                 "dta_full_name or reword it");
  });

  const ScriptKey* dtaSwitch = context.main.FindKey("general", "dta");
  if (count == 0) {
    findings.Add(file, dtaSwitch ? dtaSwitch->line : generalLine, "no-dta-file",
                 "dta=1 but no word names a dta_full_name key: the run ends at once with a fatal error");
    return;
  }
  if (general != nullptr) {
    for (const ScriptKey& key : general->keys) {
      int index = DtaKeyIndex(key.name);
      // Example: with a count of 2, only dta_full_name (index 0) and dta_full_name1 (index 1) are
      // read, so dta_full_name2 (index 2) is reported.
      if (index >= count) {
        findings.Add(file, key.line, "dta-key-unread",
                     key.name + " is never read: the word scan (case-sensitive, whole file) counts " +
                         std::to_string(count) + " dta file(s), so only dta_full_name" +
                         (count > 1 ? " to dta_full_name" + std::to_string(count - 1) : std::string()) +
                         " are read");
      }
    }
  }

  ReadOnlyPlatform& platform = context.platform;
  std::map<std::string, int> listed;
  for (int index = 0; index < count; ++index) {
    const CString suffix = DtaKeySuffix(index);
    const std::string key = kDtaKey + suffix;
    // The profile is named by a relative path, so the current directory is set to the program
    // folder before each read.
    platform.SetCurrentDirectory(g_programFolder);
    CString path = platform.GetProfileString("general", key, kNotFound, kDtaPathBufferSize, kRelativeScriptPath);
    const ScriptKey* written = context.main.FindKey("general", key);
    int line = written ? written->line : (lastStrayLine ? lastStrayLine : generalLine);
    // An unset key ends the whole check here, as the run would end at this key, so later dta files
    // are not looked at.
    if (!IsSet(path)) {
      findings.Add(file, line, "dta-key-missing",
                   "the word scan counts " + std::to_string(count) + " dta file(s), so " + key +
                       " is read, and it is not set: the run ends there with a fatal error" +
                       (index > 0 ? " after the dta files before it ran" : std::string()));
      return;
    }
    // Paths are compared in lower case, so C:\A\B.DTA and c:\a\b.dta count as one file; the map
    // keeps the first line for the message.
    auto [it, inserted] = listed.emplace(LowerCase(path), line);
    if (!inserted) {
      findings.Add(file, line, "dta-listed-twice",
                   path + " is listed again (first on line " + std::to_string(it->second) +
                       ") and runs twice");
    }
    if (!FitsFolderRule(path)) {
      findings.Add(file, line, "app-folder-shape",
                   path + " is not shaped FOLDER\\XXX\\NNNNNNNN.EXT, so its application folder comes "
                   "out as " + GetApplicationFolder(path));
    }
    // A path the map cannot reach is reported and skipped, and the loop goes on to the next key.
    if (!platform.Reach(path)) {
      findings.Add(file, line, "dta-unreachable",
                   path + " cannot be reached from here and is not checked; map its folder with "
                   "--map PREFIX=DIR");
      continue;
    }
    if (!platform.PathFileExists(path)) {
      findings.Add(file, line, "dta-file-missing",
                   "the dta file " + path + " does not exist: the run ends there with a fatal error");
      return;
    }
    // A file listed twice is reported, but its contents are checked only once.
    if (!inserted) continue;
    std::optional<std::string> text = platform.ReadFile(path);
    if (text) CheckDtaFile(context, path, *text, highest);
  }
}

}  // namespace tarvolin::checker
