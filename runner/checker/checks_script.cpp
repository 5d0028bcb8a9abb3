// The main script's settings and commands.
#include <algorithm>
#include <cctype>
#include <regex>

#include "checker/checks.h"
#include "script/script_file.h"
#include "sequencer/command_rules.h"

namespace tarvolin::checker {
namespace {

int LineOf(const ScannedScript& script, const std::string& section, const std::string& key) {
  if (const ScriptKey* found = script.FindKey(section, key)) return found->line;
  if (const ScriptSection* found = script.FindSection(section)) return found->line;
  return 1;
}

// Judges a switch the way the runner reads it, where only exactly 1 is on. Unset, 1 and 0 pass. A
// value that looks meant as on, such as yes, TRUE, 2 or 01, is reported as silently off, and
// anything else as a value to rewrite.
void CheckSwitch(CheckContext& context, const char* key) {
  CString value = GetGeneralValue(key);
  if (!IsSet(value) || value == "1" || value == "0") return;
  std::string lower = LowerCase(value);
  bool meantOn = lower == "yes" || lower == "true" || lower == "on" || lower == "y" || lower == "t" ||
                 lower == "enable" || lower == "enabled" || TextToInt(value) != 0;
  int line = LineOf(context.main, "general", key);
  if (meantOn) {
    context.findings.Add(context.mainFile, line, "switch-off",
                         std::string(key) + "=" + value + " is off: only the exact value 1 turns it on");
  } else {
    context.findings.Add(context.mainFile, line, "switch-value",
                         std::string(key) + "=" + value + " is off; write 0 or 1");
  }
}

void CheckNumber(CheckContext& context, const std::string& section, const char* key, const CString& value) {
  // Only an optional sign and decimal digits, with blanks allowed in front only; any other text is
  // reported together with the number TextToInt makes of it.
  static const std::regex plain(R"(^\s*[+-]?[0-9]+$)");
  if (!IsSet(value) || std::regex_match(value, plain)) return;
  context.findings.Add(context.mainFile, LineOf(context.main, section, key), "number-value",
                       std::string(key) + "=" + value + " is read as " + IntToText(TextToInt(value)));
}

void CheckGeneral(CheckContext& context) {
  for (const char* key : {"show", "stepByStep", "dta", "reboot"}) CheckSwitch(context, key);
  CheckNumber(context, "general", "timeout", GetGeneralValue("timeout"));
  CString maxCmdNum = GetGeneralValue("maxCmdNum");
  CheckNumber(context, "general", "maxCmdNum", maxCmdNum);
  // A set maxCmdNum whose highest command number comes out below 1 leaves the command loop with
  // nothing to look up.
  if (IsSet(maxCmdNum) && HighestCommandNumber(maxCmdNum) < 1) {
    context.findings.Add(context.mainFile, LineOf(context.main, "general", "maxCmdNum"),
                         "no-command-looked-up",
                         "maxCmdNum=" + maxCmdNum + " is below 1: no command is looked up");
  }
  const bool dta = GetGeneralValue("dta") == "1";
  if (const ScriptSection* general = context.main.FindSection("general")) {
    for (const ScriptKey& key : general->keys) {
      // dta_full_name keys are measured against the dta path buffer and every other key against
      // the value buffer, each against the buffer it is read into.
      uint32_t buffer = LowerCase(key.name).rfind("dta_full_name", 0) == 0 ? kDtaPathBufferSize
                                                                           : kValueBufferSize;
      CheckLength(context, context.mainFile, key.line, "general", key.name, MainScriptPath(), buffer);
    }
  }
  // The description is required only outside dta mode; in dta mode each dta file is checked for
  // its own Description.
  if (!dta && context.main.FindKey("general", "Application description") == nullptr) {
    context.findings.Add(context.mainFile, LineOf(context.main, "general", "Application description"),
                         "no-description",
                         "no Application description: the log names the run \"nofound\"");
  }
}

// True when at least one gate of the command has a value.
bool AnyGateSet(const CommandModel& command) {
  for (const GateModel& gate : command.gates) {
    if (gate.set) return true;
  }
  return false;
}

// Checks one reachable command section: its value lengths, each set gate, the wait values, the
// wait number and the wait time-out, and then what the command runs. In dta mode the program comes
// from the dta files, so only a cmd_name left in the section is reported. Otherwise a missing
// cmd_name, the quit words and the program are checked.
void CheckCommand(CheckContext& context, const ScriptSection& section, int number, bool dtaMode,
                  int timeout) {
  const std::string& file = context.mainFile;
  const std::string name = "command " + std::to_string(number);
  // Read as a main-script command, with no dta file and no application folder.
  CommandModel command = ReadCommand(number, false, CString(), CString(), Expansion::Symbolic);
  auto line = [&](const char* key) { return LineOf(context.main, name, key); };

  for (const ScriptKey& key : section.keys) {
    CheckLength(context, file, key.line, name, key.name, MainScriptPath(), kValueBufferSize);
  }
  for (const GateModel& gate : command.gates) {
    if (!IsSet(gate.raw)) continue;
    // File and NoFile gates hold paths; every other gate kind is checked as a registry reference.
    if (gate.kind == GateKind::File || gate.kind == GateKind::NoFile) {
      CheckFileValue(context, line(gate.key), gate.key, gate.raw);
    } else {
      CheckRegistryValue(context, line(gate.key), gate.key, gate.raw, command.numberText);
    }
  }
  if (IsSet(command.waitFileRaw)) CheckFileValue(context, line("waitFile"), "waitFile", command.waitFileRaw);
  if (command.registryWait) {
    CheckRegistryValue(context, line("waitReg"), "waitReg", command.waitReg, command.numberText);
  }
  CheckNumber(context, name, "wait", GetCommandValue("wait", command.numberText));
  // timeout is read once from [general]; an unset timeout and a timeout of 0 both arrive here as
  // 0, and a negative one gets its own wording.
  if ((command.fileWait || command.registryWait) && timeout <= 0) {
    // When both waits are set, the finding points at waitFile.
    const char* key = command.fileWait ? "waitFile" : "waitReg";
    context.findings.Add(file, line(key), "wait-timeout",
                         std::string(key) + " with timeout " +
                             (timeout == 0 ? "unset or 0: the wait gives up after about a second"
                                           : "negative: the wait gives up at once") +
                             " and writes a warning; set timeout in [general]");
  }

  if (dtaMode) {
    if (context.main.FindKey(name, "cmd_name") != nullptr) {
      context.findings.Add(file, line("cmd_name"), "cmd-name-ignored",
                           "cmd_name is not read in dta mode: command " + command.numberText +
                               " of every dta file comes from its Exe_File" + command.numberText);
    }
    return;
  }
  if (!command.set) {
    context.findings.Add(file, line("cmd_name"), "missing-cmd-name",
                         "[" + name + "] has no cmd_name: it is passed over without a line, and its "
                         "gates and waits are never used");
    return;
  }
  if (command.quit) {
    if (!AnyGateSet(command)) {
      context.findings.Add(file, line("cmd_name"), "unconditional-quit",
                           command.commandLine + " without a gate always ends the run here with exit "
                           "code -1; commands after " + command.numberText + " never run");
    } else if (command.commandLine == "errorquit" && (command.gates[0].set || command.gates[1].set)) {
      context.findings.Add(file, line("cmd_name"), "quit-error-line",
                           "errorquit (lower case) writes an error line when its file gate skips it; "
                           "errorQuit writes the skip line alone");
    }
    return;
  }
  CheckProgram(context, file, line("cmd_name"), command);
}

}  // namespace

// Runs the whole check in a fixed order. The structure comes first, and the check stops there when
// the file is no profile. Then come [general], each command section once, the missing errorQuit,
// and finally either the dta list or the unused dta keys. The highest command number, the timeout
// and the dta switch are read once through the runner's own lookups and passed on.
void CheckScripts(CheckContext& context) {
  if (!CheckStructure(context.mainFile, context.main, ScriptKind::Main, context.findings)) return;
  CheckGeneral(context);

  const CString maxCmdNum = GetGeneralValue("maxCmdNum");
  const int highest = HighestCommandNumber(maxCmdNum);
  const int timeout = TextToInt(GetGeneralValue("timeout"));
  const bool dtaMode = GetGeneralValue("dta") == "1";
  const std::string limit = IsSet(maxCmdNum) ? "maxCmdNum=" + maxCmdNum : "maxCmdNum (15 when not set)";

  bool quitSeen = false;
  std::vector<std::string> seen;
  for (const ScriptSection& section : context.main.sections) {
    int number = CommandSectionNumber(section.name);
    if (number < 0) continue;
    std::string lower = LowerCase(section.name);
    // Sections whose names differ only in letter case are already reported as duplicates; only the
    // first one is checked here, matching the one the runner reads.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(lower);
    // Example: with maxCmdNum unset the limit is 15, so [command 0] and [command 16] are both
    // reported as never run.
    if (number < 1 || number > highest) {
      context.findings.Add(context.mainFile, section.line, "unreachable-command",
                           "[" + section.name + "] is " +
                               (number < 1 ? std::string("below 1") : "above " + limit) +
                               " and never runs");
      continue;
    }
    CheckCommand(context, section, number, dtaMode, timeout);
    // The quit test reads cmd_name through the runner's lookup, so a quit word in any reachable
    // command counts.
    if (!dtaMode && IsQuitCommand(GetCommandValue("cmd_name", IntToText(number)))) quitSeen = true;
  }
  if (!dtaMode && !quitSeen) {
    const ScriptSection* general = context.main.FindSection("general");
    context.findings.Add(context.mainFile, general ? general->line : 1, "no-error-quit",
                         "no errorQuit command: the run ends with exit code 0 whatever its programs "
                         "return, which deployment services read as installed; add a gated errorQuit "
                         "command where a program's result can be tested");
  }
  if (dtaMode) {
    CheckDtaList(context, highest);
  } else {
    // A script without [general] yields an empty key list here.
    for (const ScriptKey& key : context.main.FindSection("general")
                                    ? context.main.FindSection("general")->keys
                                    : std::vector<ScriptKey>{}) {
      if (LowerCase(key.name).rfind("dta_full_name", 0) != 0) continue;
      // At most one dta-keys-unused finding is written, on the first dta key found.
      if (IsSet(GetGeneralValue("dta"))) break;  // a dta switch that is off is reported already
      context.findings.Add(context.mainFile, key.line, "dta-keys-unused",
                           key.name + " is never read: dta is not 1, so the script's own commands run");
      break;
    }
  }
}

}  // namespace tarvolin::checker
