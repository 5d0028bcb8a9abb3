/*
 * Builds the CommandModel that the checks and the plan work from, reading one command's line,
 * program part, four gates and waits through the runner's own lookups and rules. ReadCommand fills
 * the whole model in one pass: file values go through ExpandFileValue, and registry values stay
 * exactly as read. LookUpProgram then walks ProgramCandidates against the read-only platform.
 * IsUnprefixedPackage and StartFails combine a model with a lookup to tell when the runner would
 * find a program that its process start cannot run.
 */
#include "checker/command_model.h"

#include <cctype>

#include "script/script_file.h"
#include "sequencer/command_rules.h"

namespace tarvolin::checker {

// ThisMachine uses the real expansion. Symbolic rebuilds what the runner keeps: the first variable
// as %NAME% followed by the rest, with any text before the first per-cent sign dropped. A lone %
// gives only the text after it, so "a%b" becomes "b".
CString ExpandFileValue(const CString& raw, Expansion expansion) {
  if (expansion == Expansion::ThisMachine) return ExpandEnvVar(raw);
  EnvReference parts = SplitEnvReference(raw);
  if (!parts.hasPercent) return raw;
  CString variable = parts.name.IsEmpty() ? CString() : "%" + parts.name + "%";
  return variable + parts.rest;
}

// Gates are built in the fixed order checkFile, checkNoFile, checkReg, checkNoReg. Each gate's
// skip line is made from the number, the gate's value and the command line, so it reads as the
// runner would write it.
CommandModel ReadCommand(int number, bool dtaMode, const CString& dtaPath, const CString& baseFolder,
                         Expansion expansion) {
  CommandModel command;
  command.number = number;
  command.numberText = IntToText(number);
  const CString& n = command.numberText;
  command.commandLine = dtaMode ? GetAppCommand(n, dtaPath, baseFolder) : GetCommandValue("cmd_name", n);
  command.set = IsSet(command.commandLine);
  command.programPart = ExtractProgramPart(command.commandLine);
  command.quit = IsQuitCommand(command.commandLine);

  // fileError is worked out once from the command line and used for both file gates. Registry
  // gates always write an error line before a skip.
  const bool fileError = FileGateWritesErrorLine(command.commandLine);
  struct {
    GateKind kind;
    const char* key;
  } const kinds[] = {{GateKind::File, "checkFile"},
                     {GateKind::NoFile, "checkNoFile"},
                     {GateKind::Registry, "checkReg"},
                     {GateKind::NoRegistry, "checkNoReg"}};
  for (const auto& kind : kinds) {
    GateModel gate;
    gate.kind = kind.kind;
    gate.key = kind.key;
    gate.raw = GetCommandValue(kind.key, n);
    const bool file = kind.kind == GateKind::File || kind.kind == GateKind::NoFile;
    // Only file gates are expanded. Registry values are kept as read, which is why
    // CheckRegistryValue reports per-cent signs in them.
    gate.value = file ? ExpandFileValue(gate.raw, expansion) : gate.raw;
    gate.set = IsSet(gate.value);
    gate.errorLine = file ? fileError : true;
    switch (kind.kind) {
      case GateKind::File:
        gate.skipLine = FileMissingSkipLine(n, gate.value, command.commandLine);
        break;
      case GateKind::NoFile:
        gate.skipLine = FileExistsSkipLine(n, gate.value, command.commandLine);
        break;
      case GateKind::Registry:
        gate.skipLine = RegistryMissingSkipLine(n, gate.value, command.commandLine);
        break;
      case GateKind::NoRegistry:
        gate.skipLine = RegistryExistsSkipLine(n, gate.value, command.commandLine);
        break;
    }
    command.gates.push_back(gate);
  }

  command.waitText = WaitTextOrDefault(GetCommandValue("wait", n));
  command.waitFileRaw = GetCommandValue("waitFile", n);
  command.waitFile = ExpandFileValue(command.waitFileRaw, expansion);
  command.fileWait = IsSet(command.waitFile);
  command.waitReg = GetCommandValue("waitReg", n);
  command.registryWait = IsSet(command.waitReg);
  // Comparing started with commandLine tells whether an installer prefix was put in front;
  // IsUnprefixedPackage and the msi checks rely on that comparison.
  command.started = AddInstallerPrefix(command.commandLine);
  return command;
}

namespace {

bool EndsWith(const CString& text, const char* tail) {
  CString end(tail);
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Compares the tail byte by byte, passing each byte to tolower as unsigned char so that bytes
// above 127 stay in its valid range.
bool EndsWithNoCase(const CString& text, const char* tail) {
  CString end(tail);
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) !=
        std::tolower(static_cast<unsigned char>(end[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A package counts as unprefixed only when three things hold: its program part ends in .msi in any
// case, no prefix was added (started equals the line), and msiexec does not appear in exact lower
// case.
bool IsUnprefixedPackage(const CommandModel& command) {
  return EndsWithNoCase(command.programPart, ".msi") && command.started == command.commandLine &&
         !command.commandLine.Contains("msiexec");
}

bool StartFails(const CommandModel& command, const LookupModel& lookup) {
  return lookup.answer == LookupModel::Answer::Run &&
         (lookup.foundOnlyAsCmd || IsUnprefixedPackage(command));
}

// Candidates are tried in order. The first one that cannot be reached ends the walk with Unknown,
// since the answer can no longer be told. The first one that exists ends it with Run. Missing
// comes only when every candidate was reachable and absent.
LookupModel LookUpProgram(const CString& programPart, ReadOnlyPlatform& platform) {
  LookupModel lookup;
  if (NamesNothingToRun(programPart)) {
    lookup.answer = LookupModel::Answer::Skip;
    return lookup;
  }
  for (const CString& candidate : ProgramCandidates(programPart)) {
    if (!platform.Reach(candidate)) {
      lookup.answer = LookupModel::Answer::Unknown;
      lookup.unknownAt = candidate;
      return lookup;
    }
    if (platform.PathFileExists(candidate)) {
      lookup.answer = LookupModel::Answer::Run;
      lookup.foundAt = candidate;
      // The start takes the program from the front of the command line and
      // adds only ".exe": a command script found by the lookup's added
      // ".cmd" cannot start.
      lookup.foundOnlyAsCmd = EndsWith(candidate, ".cmd") && !EndsWithNoCase(programPart, ".cmd");
      return lookup;
    }
  }
  lookup.answer = LookupModel::Answer::Missing;
  return lookup;
}

}  // namespace tarvolin::checker
