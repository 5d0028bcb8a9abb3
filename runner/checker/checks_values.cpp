// Checks of single values: file values with variables, registry references,
// lengths, and the command's program.
#include <cctype>

#include "checker/checks.h"
#include "script/script_file.h"
#include "sequencer/command_line.h"
#include "sequencer/registry_probe.h"

namespace tarvolin::checker {
namespace {

// The size test comes first so that substr never starts before the text. For example, "setup.EXE"
// against ".exe" compares the last four characters ".EXE" and matches.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && EqualsNoCase(text.substr(text.size() - tail.size()), tail);
}

// Lower-cases both sides before searching. An empty part is found in any text.
bool ContainsNoCase(const std::string& text, const std::string& part) {
  return LowerCase(text).find(LowerCase(part)) != std::string::npos;
}

// The full root name a misspelt or abbreviated root stands for, if any.
std::string IntendedRoot(const std::string& root) {
  // Each entry pairs an abbreviation with its full root name, so either spelling leads to the same
  // full name.
  static const struct {
    const char* shortName;
    const char* fullName;
  } kRoots[] = {{"HKCR", "HKEY_CLASSES_ROOT"},   {"HKLM", "HKEY_LOCAL_MACHINE"},
                {"HKCC", "HKEY_CURRENT_CONFIG"}, {"HKCU", "HKEY_CURRENT_USER"},
                {"HKU", "HKEY_USERS"}};
  // Matching ignores case, so "hklm" and "hkey_local_machine" both give HKEY_LOCAL_MACHINE. An
  // unknown root falls through to the empty result, which the caller takes as having no
  // suggestion.
  for (const auto& known : kRoots) {
    if (EqualsNoCase(root, known.shortName) || EqualsNoCase(root, known.fullName)) {
      return known.fullName;
    }
  }
  return std::string();
}

}  // namespace

// Only values holding a per-cent sign are checked. The dropped-text finding can come together with
// either of the others, but env-unclosed and env-second-variable exclude each other.
void CheckFileValue(CheckContext& context, int line, const char* key, const CString& raw) {
  EnvReference parts = SplitEnvReference(raw);
  if (!parts.hasPercent) return;
  const std::string& file = context.mainFile;
  // The symbolic form keeps the variable as %NAME%, so the message shows what the runner tests
  // whatever this machine's environment holds. For example, "C:\%APPDATA%\a.txt" is tested as
  // "%APPDATA%\a.txt".
  std::string tested = ExpandFileValue(raw, Expansion::Symbolic);
  if (!parts.dropped.IsEmpty()) {
    context.findings.Add(file, line, "env-text-dropped",
                         std::string(key) + "=" + raw + ": the text in front of the first % (" +
                             parts.dropped + ") is dropped, so the runner tests " + tested +
                             "; begin the value with the variable");
  }
  // An empty name means no variable was closed. In that case the rest is not searched for a second
  // variable.
  if (parts.name.IsEmpty()) {
    context.findings.Add(file, line, "env-unclosed",
                         std::string(key) + "=" + raw + ": a single % names no variable; the runner "
                         "tests the text after it, " + parts.rest);
  } else if (parts.rest.Contains("%")) {
    context.findings.Add(file, line, "env-second-variable",
                         std::string(key) + "=" + raw + ": only %" + parts.name +
                             "% is expanded; the rest, " + parts.rest + ", stays as written");
  }
}

// The key decides the effect named in the message: checkReg, checkNoReg, and any other key, which
// is worded as a wait. The three checks that follow are independent, so one value can get several
// findings.
void CheckRegistryValue(CheckContext& context, int line, const char* key, const CString& raw,
                        const CString& number) {
  const std::string& file = context.mainFile;
  RegistryReference parsed = ParseRegistryReference(raw);
  RegistryRoot root;
  std::string keyName(key);
  // When the root name is not one the runner knows, the reference can never be opened. The message
  // then spells out what that does to this kind of entry.
  if (!RegistryRootFromName(parsed.rootName, &root)) {
    std::string effect = keyName == "checkReg"     ? "is never true, so command " + number + " never runs"
                         : keyName == "checkNoReg" ? "never blocks command " + number
                                                   : "is never met, so the wait lasts until the time-out "
                                                     "and ends in a warning";
    // A suggestion exists only for a known abbreviation or a full name in another case. Otherwise
    // the message lists all five full names.
    std::string intended = IntendedRoot(parsed.rootName);
    std::string message =
        parsed.rootName.IsEmpty()
            ? keyName + "=" + raw + " names no root (ROOT\\KEY PATH)"
            : keyName + "=" + raw + ": " + parsed.rootName + " is not a root name the runner knows";
    message += ", and the entry " + effect;
    message += intended.empty() ? "; write one of HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, "
                                  "HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER, HKEY_USERS"
                                : "; write " + intended;
    context.findings.Add(file, line, "registry-root", message);
  }
  // Two cases count. The first is a key path ending in a blank, but only when the raw value holds
  // a comma. The second is a value name ending in a blank, but only for a data test.
  bool blankBeforeComma = (raw.Contains(",") && !parsed.keyPath.IsEmpty() && parsed.keyPath.back() == ' ') ||
                          (parsed.test == RegistryReference::Test::Data && !parsed.valueName.IsEmpty() &&
                           parsed.valueName.back() == ' ');
  if (blankBeforeComma) {
    context.findings.Add(file, line, "registry-blank",
                         keyName + "=" + raw + ": the blank before the comma belongs to the " +
                             (parsed.keyPath.back() == ' ' ? "key path" : "value name") +
                             "; remove it");
  }
  // Any per-cent sign is reported, even one that forms no variable, because registry references
  // are passed on as read.
  if (raw.Contains("%")) {
    context.findings.Add(file, line, "env-in-registry",
                         keyName + "=" + raw + ": registry references are not expanded; the "
                         "per-cent signs stay as written");
  }
}

// Reads the value again with a 1 MiB buffer to learn its full length, then compares it with the
// runner's bufferSize. A cut value keeps bufferSize - 1 bytes, leaving room for the terminator.
// For example, with a 260-byte buffer a 300-byte value is reported as cut to 259.
void CheckLength(CheckContext& context, const std::string& file, int line, const std::string& section,
                 const std::string& key, const std::string& scriptPath, uint32_t bufferSize) {
  constexpr uint32_t kWhole = 1u << 20;
  std::string whole = context.platform.GetProfileString(section, key, "", kWhole, scriptPath);
  // A value of bufferSize - 1 bytes still fits. One of exactly bufferSize bytes is the first that
  // is cut.
  if (whole.size() < bufferSize) return;
  context.findings.Add(file, line, "value-cut",
                       key + " is " + std::to_string(whole.size()) + " bytes long and is cut to " +
                           std::to_string(bufferSize - 1) + " without a word; the runner uses \"" +
                           whole.substr(0, bufferSize - 1) + "\"");
}

// Stops early in three cases that leave nothing else to check: a quit word, a misspelt quit word,
// or a program part that names nothing to run.
void CheckProgram(CheckContext& context, const std::string& file, int line, const CommandModel& command) {
  FindingList& findings = context.findings;
  const std::string& n = command.numberText;
  const CString& part = command.programPart;
  if (command.quit) return;
  // rfind at position 0 tests for a prefix. A line starting with errorquit in any case gets here
  // only when command.quit is false, that is, when its spelling was not accepted as the quit word.
  if (LowerCase(command.commandLine).rfind("errorquit", 0) == 0) {
    findings.Add(file, line, "quit-misspelled",
                 command.commandLine + " is not the quit word (only errorQuit and errorquit are): it is "
                 "taken as a program, which is not found, and the run ends with a fatal box");
    return;
  }
  // The reason is chosen in this order: empty, then ending in a backslash. Any other part that
  // names nothing to run is reported as holding nofound.
  if (NamesNothingToRun(part)) {
    std::string why = part.IsEmpty()            ? "is empty"
                      : part.back() == '\\'    ? "ends with a backslash (a folder)"
                                               : "holds the word nofound";
    findings.Add(file, line, "program-skipped",
                 "the program part \"" + part + "\" " + why + ", so command " + n +
                     " is passed over without a line");
    return;
  }

  // Arguments without an option marker stay in the program part.
  bool argumentsInProgram = false;
  static const char* const kProgramEndings[] = {".exe", ".com", ".cmd", ".bat", ".msi"};
  // Tests the head before each blank for a program ending. For "C:\My Tools\tool.exe a b", the
  // head "C:\My" fails and the next head, "C:\My Tools\tool.exe", matches. The loop stops at the
  // first match, so there is one finding per command.
  for (size_t blank = part.find(' '); blank != std::string::npos; blank = part.find(' ', blank + 1)) {
    std::string head = part.substr(0, blank);
    for (const char* ending : kProgramEndings) {
      if (EndsWithNoCase(head, ending)) argumentsInProgram = true;
    }
    if (argumentsInProgram) {
      findings.Add(file, line, "arguments-in-program",
                   "\"" + command.commandLine + "\": the arguments after " + head +
                       " begin with neither - nor /, so the runner looks for a program named \"" +
                       part + "\", which does not exist, and ends the run with a fatal box; put an "
                       "option first or start it through cmd.exe /c");
      break;
    }
  }
  // Skipped when arguments were already reported or the line holds any double quote. piece is the
  // text before the first blank, so "C:\Program Files\x.exe" is reported as trying
  // "C:\Program.exe" first.
  if (!argumentsInProgram && part.Contains(" ") && !command.commandLine.Contains("\"")) {
    std::string piece = part.substr(0, part.find(' '));
    findings.Add(file, line, "unquoted-blank-path",
                 "the program path \"" + part + "\" holds a blank and no quotes: the process start "
                 "tries its pieces, " + piece + ".exe first; enclose the path in double quotes");
  }
  // msi-case is reported for an unprefixed package, or for a line holding .msi only in another
  // case with no msiexec in any case. Otherwise, a line that got a prefix is reported unless its
  // program part itself ends in .msi in any case.
  if (IsUnprefixedPackage(command) || (ContainsNoCase(command.commandLine, ".msi") &&
                                       !command.commandLine.Contains(".msi") &&
                                       !ContainsNoCase(command.commandLine, "msiexec"))) {
    findings.Add(file, line, "msi-case",
                 "\"" + command.commandLine + "\" gets no installer prefix (only the lower-case .msi "
                 "is recognised), and a package cannot be started by itself; write .msi");
  } else if (command.started != command.commandLine && !EndsWithNoCase(part, ".msi")) {
    findings.Add(file, line, "msi-prefix-added",
                 "the command line holds .msi but not msiexec.exe, so it is started as \"" +
                     command.started + "\", which is no package installation");
  }

  // Only two lookup answers give findings: Run through an added .cmd, and Missing. Skip and
  // Unknown give none. Missing is left out when the arguments finding already accounts for the
  // failed start.
  LookupModel lookup = LookUpProgram(part, context.platform);
  if (lookup.answer == LookupModel::Answer::Run && lookup.foundOnlyAsCmd) {
    findings.Add(file, line, "found-only-as-cmd",
                 part + " is found as " + lookup.foundAt + ", but the process start adds only .exe "
                 "and cannot start it; write the name with .cmd");
  } else if (lookup.answer == LookupModel::Answer::Missing && !argumentsInProgram) {
    findings.Add(file, line, "program-not-found",
                 part + " is in none of the places the runner looks (the base folder, C:\\windows, "
                 "C:\\windows\\system32, with .exe or .cmd added): the run would end with a fatal box");
  }
}

}  // namespace tarvolin::checker
