/*
 * Runs the checker from its command line. It parses the options, reads the named script from the
 * local machine, and builds a path map that places that script where the runner would look for its
 * own. It then installs a read-only platform so that the runner's own lookups read through it.
 * Next it writes either a plan or a check report in the chosen format, and takes the exit code
 * from the findings. The platform is removed again on both the plan path and the check path,
 * before anything is returned.
 */
#include "checker/check_program.h"

#include <set>

#include "checker/checks.h"
#include "checker/plan.h"
#include "checker/read_only_platform.h"
#include "checker/report.h"
#include "script/script_file.h"

namespace tarvolin::checker {
namespace {

// Where the checked script is taken to lie on a machine that has no C: drive.
constexpr const char* kDefaultProgramFolder = "C:\\Tarvolin";

// The parsed command line: ignored holds finding ids already checked against FindRule, and maps
// holds prefix and absolute local folder pairs in the order given.
struct Options {
  std::set<std::string> ignored;
  bool werror = false;
  std::string format = "text";
  std::vector<std::pair<std::string, std::string>> maps;
  bool plan = false;
  bool here = false;
  std::string script;
};

// Parses the options; an empty text means success, otherwise it is the
// reason for exit code 2.
std::string ParseOptions(const std::vector<std::string>& arguments, const CheckHost& host, Options* options) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument as this option's value and steps past it; false when the option is
    // the last argument.
    auto value = [&](std::string* target) {
      if (i + 1 >= arguments.size()) return false;
      *target = arguments[++i];
      return true;
    };
    std::string text;
    if (argument == "--werror") {
      options->werror = true;
    } else if (argument == "--plan") {
      options->plan = true;
    } else if (argument == "--here") {
      options->here = true;
    } else if (argument == "--ignore") {
      if (!value(&text)) return "--ignore needs a finding id, for example --ignore no-error-quit";
      if (FindRule(text) == nullptr) return "unknown finding id '" + text + "' for --ignore; the ids are listed in docs/checks.md";
      options->ignored.insert(text);
    } else if (argument == "--format") {
      if (!value(&text) || (text != "text" && text != "sarif" && text != "json")) {
        return "--format takes text, sarif or json";
      }
      options->format = text;
    } else if (argument == "--map") {
      size_t equals;
      if (!value(&text) || (equals = text.find('=')) == std::string::npos || equals == 0 ||
          equals + 1 == text.size()) {
        return "--map takes PREFIX=DIR, for example --map C:\\=/srv/image";
      }
      options->maps.emplace_back(text.substr(0, equals), host.absolutePath(text.substr(equals + 1)));
    } else if (!argument.empty() && argument[0] == '-') {
      return "unknown option '" + argument + "'; run " + host.programName +
             " [--ignore ID] [--werror] [--format text|sarif|json] [--map PREFIX=DIR] [--plan [--here]] "
             "PATH\\Tarvolin.ini";
    } else if (!options->script.empty()) {
      return "more than one script given ('" + options->script + "' and '" + argument + "'); check one at a time";
    } else {
      options->script = argument;
    }
  }
  // Checked only after all arguments are read: exactly one script is required, and --here is
  // accepted only with --plan on a host that can evaluate here.
  if (options->script.empty()) return "no script given; run " + host.programName + " PATH\\Tarvolin.ini";
  if (options->here && !options->plan) return "--here goes with --plan";
  if (options->here && !host.canEvaluateHere) {
    return "--here evaluates the gates on the target machine; run TarvolinCheck.exe --plan --here there";
  }
  return std::string();
}

}  // namespace

CheckOutcome RunCheckProgram(const std::vector<std::string>& arguments, const CheckHost& host,
                             std::ostream& out, std::ostream& err) {
  Options options;
  std::string problem = ParseOptions(arguments, host, &options);
  if (!problem.empty()) {
    err << host.programName << ": " << problem << "\n";
    // A parse failure writes one line to err and gives exit code 2 with no findings.
    return {kExitCannotCheck, {}};
  }
  const std::string localScript = host.absolutePath(options.script);
  std::optional<std::string> text = host.machine.ReadFile(localScript);
  if (!text) {
    err << host.programName << ": cannot read '" << options.script
        << "'; give the path of an existing, readable Tarvolin.ini\n";
    return {kExitCannotCheck, {}};
  }

  // The runner reads its script as program folder + "\Tarvolin.ini", so the
  // checked file is mapped there whatever its own name.
  PathMap map(host.windowsPaths);
  for (const auto& [prefix, folder] : options.maps) map.AddFolder(prefix, folder);
  const std::string localFolder = localScript.substr(0, localScript.find_last_of("/\\"));
  std::string programFolder;
  if (host.windowsPaths) {
    programFolder = localFolder;
  } else {
    // Off Windows, the script's folder takes the Windows path that a --map gives it, falling back
    // to C:\Tarvolin, and that folder is then mapped back onto the local one.
    programFolder = map.WindowsPathOf(localFolder).value_or(kDefaultProgramFolder);
    map.AddFolder(programFolder, localFolder);
  }
  map.AddFile(programFolder + kScriptName, localScript);

  ReadOnlyPlatform platform(host.machine, map, programFolder);
  // From here on the runner's lookups read through this platform, and the program folder global is
  // set just as the runner would set it.
  InstallPlatform(&platform);
  g_programFolder = programFolder;

  FindingList findings(options.ignored);
  CheckContext context{platform, findings, options.script, *text, ScanScript(*text)};
  if (options.plan) {
    PlanOptions planOptions{options.here, host.canEvaluateHere};
    WritePlan(context, planOptions, out);
    // The platform is a local object, so it is uninstalled before it goes out of scope.
    InstallPlatform(nullptr);
    // A plan always ends with exit code 0 and no findings.
    return {kExitClean, {}};
  }
  CheckScripts(context);
  InstallPlatform(nullptr);

  if (options.format == "sarif") {
    WriteSarifReport(findings.All(), host.programName, out);
  } else if (options.format == "json") {
    WriteJsonReport(findings.All(), out);
  } else {
    WriteTextReport(findings.All(), out);
  }
  // Errors always fail the check; warnings fail it only with --werror.
  bool failed = findings.Count(Level::Error) > 0 || (options.werror && findings.Count(Level::Warning) > 0);
  return {failed ? kExitFindings : kExitClean, findings.All()};
}

}  // namespace tarvolin::checker
