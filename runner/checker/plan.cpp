/*
 * Writes the dry run of a script. Write reads the general values (maxCmdNum, timeout, dta, reboot,
 * logFile) and prints a header. In normal mode it then plans the main script, and in dta mode each
 * dta file named in general. RunScript lists a script's command numbers and hands each command to
 * PlanCommand, which prints its gates, program, start and waits beside the log lines they can
 * write, with placeholders for values only a run knows. With --here the gates, lookups and waits
 * are also tested through the read-only platform. The predicted log lines and verdicts gather in
 * order and are printed at the end, and a command that ends the run stops the planning.
 */
#include "checker/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "script/dta_list.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_rules.h"
#include "sequencer/registry_probe.h"
#include "services/run_log.h"

namespace tarvolin::checker {
namespace {

// Placeholders in the written log lines for what only a real run knows: the numbered error or
// warning header, an exit code, a start error text and the version.
constexpr const char* kErrorLine = "<error line>";
constexpr const char* kWarningLine = "<warning line>";
constexpr const char* kExitCode = "<exit code>";
constexpr const char* kStartError = "<start error>";
constexpr const char* kVersion = "<version>";

// One run of the plan: the description of every command, and with --here
// the log the run would write, numbered as the runner numbers its issues.
class Planner {
 public:
  Planner(CheckContext& context, const PlanOptions& options, std::ostream& out)
      : context_(context), here_(options.here), out_(out) {}

  void Write();

 private:
  void Line(const std::string& text) { out_ << text << "\n"; }
  void LogLine(const std::string& indent, const std::string& text) { out_ << indent << "| " << text << "\n"; }
  void Predict(const std::string& text) { predicted_.push_back(text); }
  // The counter is raised before it is formatted, so the first predicted error carries 1, matching
  // the runner's numbering.
  std::string NextError() { return ErrorLineText(IntToText(++errors_)); }
  std::string NextWarning() { return WarningLineText(IntToText(++warnings_)); }
  void PredictFatal(const std::string& text);

  // Returns false when the run ends at this command (with --here).
  bool PlanCommand(const CommandModel& command, bool dtaMode, const CString& baseFolder);
  bool RunScript(bool dtaMode, const CString& scriptPath, const CString& baseFolder,
                 const std::string& section, const std::string& key);
  std::vector<int> CommandNumbers(bool dtaMode, const CString& dtaPath) const;
  void DescribeWaits(const CommandModel& command);

  CheckContext& context_;
  bool here_;
  std::ostream& out_;
  // Set by Write from maxCmdNum before any script is planned; CommandNumbers drops every number
  // above it.
  int highest_ = 0;
  // Taken from general "timeout"; a negative value means the waits give up at once.
  int timeout_ = 0;
  int errors_ = 0;
  int warnings_ = 0;
  // The predicted log and the per-command verdicts; they are only filled and printed with --here.
  std::vector<std::string> predicted_;
  std::vector<std::string> verdicts_;
};

// A fatal end of the run always predicts three lines in a row: a numbered error, its text, and the
// exit line.
void Planner::PredictFatal(const std::string& text) {
  Predict(NextError());
  Predict(text);
  Predict("Tarvolin.exe exit");
}

// Normal mode keeps the main script's section names that CommandSectionNumber maps into 1 to
// highest_. Dta mode keeps the App keys of the dta file that start with exe_file or cmdline. An
// unreadable dta file yields no numbers, and the set removes duplicates and sorts them in
// ascending order.
std::vector<int> Planner::CommandNumbers(bool dtaMode, const CString& dtaPath) const {
  std::set<int> numbers;
  if (!dtaMode) {
    for (const ScriptSection& section : context_.main.sections) {
      int number = CommandSectionNumber(section.name);
      if (number >= 1 && number <= highest_) numbers.insert(number);
    }
  } else if (auto text = context_.platform.ReadFile(dtaPath)) {
    ScannedScript dta = ScanScript(*text);
    if (const ScriptSection* app = dta.FindSection("App")) {
      for (const ScriptKey& key : app->keys) {
        std::string lower = LowerCase(key.name);
        for (const char* stem : {"exe_file", "cmdline"}) {
          std::string prefix(stem);
          if (lower.rfind(prefix, 0) != 0) continue;
          std::string digits = lower.substr(prefix.size());
          // Key names are lowercased first. Digits are rejected when empty, when they start with
          // 0, when they are longer than nine (which keeps stoi within int), or when they are not
          // all digits. So "Exe_File12" gives 12, while "cmdline07" and "exe_file" are skipped.
          if (digits.empty() || digits[0] == '0' || digits.size() > 9 ||
              digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
          }
          int number = std::stoi(digits);
          if (number <= highest_) numbers.insert(number);
        }
      }
    }
  }
  return {numbers.begin(), numbers.end()};
}

void Planner::DescribeWaits(const CommandModel& command) {
  const CString& n = command.numberText;
  if (command.waitText != "0") {
    // A pause is described whenever the text is not exactly "0". A negative or unreadable value
    // shows as 0 s, so wait=-5 prints "pause: 0 s (wait=-5)".
    int seconds = std::max(0, TextToInt(command.waitText));
    Line("  pause: " + std::to_string(seconds) + " s (wait=" + command.waitText + ")");
    LogLine("    ", PauseLine(n, command.waitText, command.started));
  }
  if (!command.fileWait && !command.registryWait) return;
  std::string limit = timeout_ < 0 ? "gives up at once (timeout is negative)"
                                   : "up to " + std::to_string(timeout_) + " s, then gives up";
  Line("  waits, " + limit + ":");
  if (command.fileWait) {
    Line("    for the file " + command.waitFile);
    LogLine("      ", FileWaitLine(n, command.waitFile));
  }
  if (command.registryWait) {
    Line("    for the registry entry " + command.waitReg);
    LogLine("      ", RegistryWaitLine(n, command.waitReg));
  }
  Line("    when met:");
  if (command.fileWait) LogLine("      ", FileMetLine(n));
  if (command.registryWait) LogLine("      ", RegistryMetLine(n));
  // At the time-out, each wait still missing gets its own warning marker before its time-out line,
  // so a file wait and a registry wait can give two warnings.
  Line("    at the time-out, for each that is still missing:");
  if (command.fileWait) {
    LogLine("      ", kWarningLine);
    LogLine("      ", FileTimeOutLine(n));
  }
  if (command.registryWait) {
    LogLine("      ", kWarningLine);
    LogLine("      ", RegistryTimeOutLine(n));
  }
}

bool Planner::PlanCommand(const CommandModel& command, bool dtaMode, const CString& baseFolder) {
  ReadOnlyPlatform& platform = context_.platform;
  const CString& n = command.numberText;
  Line("");
  Line("command " + n + ": " + (command.set ? command.commandLine : CString("(not set)")));
  if (!command.set) {
    Line("  passed over without a line: " + std::string(dtaMode ? "no Exe_File" : "no cmd_name") + n);
    return true;
  }

  // Gates, in the runner's order; with --here, the first that fails decides.
  bool skippedNow = false;
  // Every set gate is printed, even after one has failed. Only the testing stops at the first
  // failure, so the listing stays complete while the prediction follows the gate that decides.
  // File and NoFile gates use PathFileExists; the others use RegistryEntryExists.
  for (const GateModel& gate : command.gates) {
    if (!gate.set) continue;
    const bool file = gate.kind == GateKind::File || gate.kind == GateKind::NoFile;
    const bool mustExist = gate.kind == GateKind::File || gate.kind == GateKind::Registry;
    Line(std::string("  gate ") + gate.key + ": " + (file ? "file " : "registry ") + gate.value + " must " +
         (mustExist ? "exist" : "not exist"));
    if (here_ && !skippedNow) {
      bool exists = file ? platform.PathFileExists(gate.value) : RegistryEntryExists(gate.value);
      Line(std::string("    now: ") + (exists ? "exists" : "does not exist"));
      // A gate fails when the found state differs from the demanded one. For example, a NoFile
      // gate whose file exists has exists true and mustExist false, so the command is skipped.
      if (exists != mustExist) {
        skippedNow = true;
        if (gate.errorLine) Predict(NextError());
        Predict(gate.skipLine);
        verdicts_.push_back("command " + n + ": skipped by " + gate.key);
      }
    }
    Line("    otherwise skipped, writing:");
    if (gate.errorLine) LogLine("      ", kErrorLine);
    LogLine("      ", gate.skipLine);
  }
  // A skipped command is not an end: returning true lets RunScript go on to the next number.
  if (skippedNow) return true;

  // The quit command stops the plan only with --here. Without it, the end is described and the
  // listing goes on with the next command.
  if (command.quit) {
    Line("  the quit command: when its gates let it through, the run ends with exit code -1, writing:");
    LogLine("    ", kErrorLine);
    LogLine("    ", QuitLine(n));
    if (here_) {
      Predict(NextError());
      Predict(QuitLine(n));
      verdicts_.push_back("command " + n + ": ends the run (quit)");
      return false;
    }
    return true;
  }

  LookupModel lookup = LookUpProgram(command.programPart, platform);
  std::string found;
  switch (lookup.answer) {
    case LookupModel::Answer::Run: found = "found as " + lookup.foundAt; break;
    case LookupModel::Answer::Skip: found = "names nothing to run"; break;
    case LookupModel::Answer::Missing: found = "not found in any place the runner looks"; break;
    case LookupModel::Answer::Unknown:
      found = "cannot be told here (" + lookup.unknownAt + " is out of reach; --map its drive)";
      break;
  }
  Line("  program: " + command.programPart + ", " + found);
  // A program part that names nothing to run makes the runner pass the command over, so no start
  // or wait line is listed.
  if (lookup.answer == LookupModel::Answer::Skip) {
    Line("  passed over without a line");
    if (here_) verdicts_.push_back("command " + n + ": passed over (names nothing to run)");
    return true;
  }
  Line("  starts: " + command.started + "   (in " + baseFolder + ")");
  LogLine("    ", n + ": " + WillStartText(command.started));
  if (StartFails(command, lookup)) {
    Line("  the process start cannot run it (" +
         std::string(lookup.foundOnlyAsCmd ? "only .exe is added" : "a package needs the installer") +
         "), so it writes:");
    LogLine("    ", kErrorLine);
    LogLine("    ", NotStartedLine(n, command.started, kStartError));
  } else {
    LogLine("    ", n + ": " + IsCompletedText(command.started));
    LogLine("    ", ReturnValueLine(n, kExitCode));
  }
  DescribeWaits(command);
  // Missing and Unknown both describe the end a missing program causes. Only Missing ends the
  // prediction below; with Unknown the command is predicted as if its program had been found.
  if (lookup.answer != LookupModel::Answer::Run) {
    Line("  ends the run when " + command.programPart + " cannot be found: box \"" +
         ProgramMissingBoxText(command.programPart) + "\", then exit code -1 after:");
    LogLine("    ", kErrorLine);
    LogLine("    ", ProgramMissingLine(n, command.programPart));
    LogLine("    ", ProgramExitLine(n));
  }
  if (!here_) return true;

  if (lookup.answer == LookupModel::Answer::Missing) {
    Predict(NextError());
    Predict(ProgramMissingLine(n, command.programPart));
    Predict(ProgramExitLine(n));
    verdicts_.push_back("command " + n + ": ends the run (" + command.programPart + " not found)");
    return false;
  }
  // The current directory is moved to the base folder before the waits are tested, so relative
  // wait paths resolve as they would for the run. Write resets it before reading each dta key.
  platform.SetCurrentDirectory(baseFolder);
  Predict(n + ": " + WillStartText(command.started));
  if (StartFails(command, lookup)) {
    Predict(NextError());
    Predict(NotStartedLine(n, command.started, kStartError));
    verdicts_.push_back("command " + n + ": starts and fails to start");
  } else {
    Predict(n + ": " + IsCompletedText(command.started));
    Predict(ReturnValueLine(n, kExitCode));
    verdicts_.push_back("command " + n + ": runs");
  }
  if (command.waitText != "0") Predict(PauseLine(n, command.waitText, command.started));
  if (command.fileWait) Predict(FileWaitLine(n, command.waitFile));
  if (command.registryWait) Predict(RegistryWaitLine(n, command.waitReg));
  bool fileMet = !command.fileWait || platform.PathFileExists(command.waitFile);
  bool registryMet = !command.registryWait || RegistryEntryExists(command.waitReg);
  // With a negative timeout no met line is predicted. Any wait whose file or registry entry is
  // missing now gets a numbered warning and its time-out line, in file-then-registry order.
  if (timeout_ < 0 || !fileMet || !registryMet) {
    if (!fileMet) {
      Predict(NextWarning());
      Predict(FileTimeOutLine(n));
    }
    if (!registryMet) {
      Predict(NextWarning());
      Predict(RegistryTimeOutLine(n));
    }
  } else {
    if (command.fileWait) Predict(FileMetLine(n));
    if (command.registryWait) Predict(RegistryMetLine(n));
  }
  return true;
}

// The description is read with kNotFound as its default, and ScriptTitle derives the title from it
// and the path. The start line is both listed and predicted before any command is planned.
bool Planner::RunScript(bool dtaMode, const CString& scriptPath, const CString& baseFolder,
                        const std::string& section, const std::string& key) {
  CString description = context_.platform.GetProfileString(section, key, kNotFound, kValueBufferSize, scriptPath);
  const CString title = ScriptTitle(description, scriptPath);
  LogLine("  ", ScriptStartText(title));
  Predict(ScriptStartText(title));
  std::vector<int> numbers = CommandNumbers(dtaMode, scriptPath);
  int previous = 0;
  for (int number : numbers) {
    // Gaps between numbers are reported as ranges. With numbers {2, 5} and highest_ 6, this prints
    // "1 to 1" and "3 to 4" here, and "6 to 6" after the loop.
    if (number > previous + 1) {
      Line("");
      Line("commands " + std::to_string(previous + 1) + " to " + std::to_string(number - 1) +
           ": nothing to start, passed over without a line");
    }
    previous = number;
    CommandModel command = ReadCommand(number, dtaMode, scriptPath, baseFolder,
                                       here_ ? Expansion::ThisMachine : Expansion::Symbolic);
    // When a command ends the run, the script's end line is neither written nor predicted, and
    // false goes up to Write.
    if (!PlanCommand(command, dtaMode, baseFolder)) return false;
  }
  if (previous < highest_) {
    Line("");
    Line("commands " + std::to_string(previous + 1) + " to " + std::to_string(highest_) +
         ": nothing to start, passed over without a line");
  }
  Line("");
  LogLine("  ", ScriptEndText(title));
  Predict(ScriptEndText(title));
  return true;
}

void Planner::Write() {
  ReadOnlyPlatform& platform = context_.platform;
  const CString maxCmdNum = GetGeneralValue("maxCmdNum");
  // HighestCommandNumber derives the command range from the raw text, which is also echoed in the
  // header when set.
  highest_ = HighestCommandNumber(maxCmdNum);
  timeout_ = TextToInt(GetGeneralValue("timeout"));
  // Only the exact text "1" turns dta mode or the restart on.
  const bool dtaMode = GetGeneralValue("dta") == "1";
  const bool reboot = GetGeneralValue("reboot") == "1";

  Line("Plan of " + context_.mainFile + (here_ ? ", evaluated on this machine" : "") + ":");
  Line(std::string(dtaMode ? "dta mode" : "normal mode") + ", commands 1 to " + std::to_string(highest_) +
       (IsSet(maxCmdNum) ? " (maxCmdNum=" + maxCmdNum + ")" : " (maxCmdNum not set)") +
       ", waits time out after " + std::to_string(timeout_) + " s");
  CString logFile = GetGeneralValue("logFile");
  std::string logPath = kDefaultLogPath;
  // With --here the log folder counts only if it exists now, and otherwise the default path stays.
  // Without --here both outcomes are described.
  if (IsSet(logFile)) {
    if (here_) {
      if (platform.PathFileExists(logFile)) logPath = logFile + "\\Tarvolin.log";
    } else {
      logPath = logFile + "\\Tarvolin.log when that folder exists, else " + logPath;
    }
  }
  Line("log: " + logPath);
  LogLine("  ", std::string("Tarvolin ") + kVersion + " starts");
  Predict(std::string("Tarvolin ") + kVersion + " starts");

  bool completed = true;
  if (!dtaMode) {
    completed = RunScript(false, MainScriptPath(), g_programFolder, "general", "Application description");
  } else {
    // A count of zero ends the run before any dta file is read, and the loop below then never
    // starts because completed is false.
    const int count = CountDtaFilesIn(context_.mainText);
    Line("dta files counted by the word scan: " + std::to_string(count));
    if (count == 0) {
      Line("  the run ends at once with a fatal error (exit code -1)");
      PredictFatal(NoDtaFileText());
      completed = false;
    }
    for (int index = 0; completed && index < count; ++index) {
      const CString suffix = DtaKeySuffix(index);
      // The current directory is reset before each key is read, because the relative script path
      // resolves against it. Planning the previous dta file may have moved it to that file's
      // application folder.
      platform.SetCurrentDirectory(g_programFolder);
      CString path = platform.GetProfileString("general", kDtaKey + suffix, kNotFound, kDtaPathBufferSize,
                                               kRelativeScriptPath);
      Line("");
      Line(std::string("dta file ") + std::to_string(index + 1) + ", " + kDtaKey + suffix + ": " +
           (IsSet(path) ? path : CString("(not set)")));
      if (!IsSet(path)) {
        Line("  the run ends here with a fatal error (exit code -1): " + DtaKeyNotSetText(suffix));
        PredictFatal(DtaKeyNotSetText(suffix));
        completed = false;
        break;
      }
      const CString appFolder = GetApplicationFolder(path);
      Line("  application folder: " + appFolder);
      // An unreachable dta file is only passed over without --here. With --here it is predicted as
      // missing, and the run ends through the loop condition rather than a break.
      if (!platform.Reach(path)) {
        Line("  cannot be reached from here (--map its folder); its commands are not listed");
        if (here_) {
          PredictFatal(DtaFileMissingText(path));
          completed = false;
        }
        continue;
      }
      if (!platform.PathFileExists(path)) {
        Line("  does not exist: the run ends here with a fatal error (exit code -1)");
        PredictFatal(DtaFileMissingText(path));
        completed = false;
        break;
      }
      // A false result from RunScript means a command ended the run, which also stops the loop
      // before the next dta file.
      completed = RunScript(true, path, appFolder, "App", "Description");
    }
  }

  Line("");
  // The success lines, and the restart note when reboot is set, appear only when nothing in the
  // plan ended the run.
  if (completed) {
    if (reboot) Line("then the restart command shutdown -r -t 00 (reboot=1)");
    LogLine("  ", std::string("Tarvolin ") + kVersion + " completes successfully");
    Predict(std::string("Tarvolin ") + kVersion + " completes successfully");
    Line("exit code 0 when no command ends the run; the ends are listed above (exit code -1)");
  }
  // Everything below is the --here report: the verdicts, the predicted log and its exit code, -1
  // whenever any planned end was reached.
  if (!here_) return;
  Line("");
  Line("On this machine now:");
  for (const std::string& verdict : verdicts_) Line("  " + verdict);
  Line("Predicted log:");
  for (const std::string& line : predicted_) LogLine("  ", line);
  Line(std::string("Predicted exit code: ") + (completed ? "0" : "-1"));
}

}  // namespace

// Each call builds its own Planner, so its error and warning numbers, verdicts and predicted lines
// start empty every time.
void WritePlan(CheckContext& context, const PlanOptions& options, std::ostream& out) {
  Planner planner(context, options, out);
  planner.Write();
}

}  // namespace tarvolin::checker
