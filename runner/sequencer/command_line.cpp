#include "sequencer/command_line.h"

#include "services/platform.h"

namespace tarvolin {
namespace {

constexpr const char* kWindowsFolder = "C:\\windows\\";
constexpr const char* kSystemFolder = "C:\\windows\\system32\\";
constexpr const char* kInstallerPrefix = "C:\\Windows\\System32\\msiexec.exe /i ";

}  // namespace

CString ExtractProgramPart(const CString& commandLine) {
  // The program ends where the first option begins: a blank followed by a
  // hyphen or a slash, whichever comes first.
  int dash = commandLine.Find(" -");
  int slash = commandLine.Find(" /");
  int end = -1;
  if (dash >= 0 && slash >= 0) {
    end = dash < slash ? dash : slash;
  } else {
    end = dash >= 0 ? dash : slash;
  }
  CString part = end < 0 ? commandLine : commandLine.Left(end);

  // A quoted path loses its quotes and the blanks they leave behind.
  if (!part.IsEmpty() && part.Find('"') >= 0) {
    part.Replace("\"", " ");
    part.TrimRight();
    part.TrimLeft();
  }
  return part;
}

bool NamesNothingToRun(const CString& programPart) {
  return programPart.IsEmpty() || programPart.back() == '\\' || programPart.Contains("nofound");
}

std::vector<CString> ProgramCandidates(const CString& programPart) {
  const CString windows = kWindowsFolder;
  const CString system = kSystemFolder;
  return {
      programPart,
      programPart + ".exe",
      programPart + ".cmd",
      windows + programPart + ".cmd",
      windows + programPart,
      windows + programPart + ".exe",
      system + programPart,
      system + programPart + ".cmd",
      system + programPart + ".exe",
  };
}

ProgramLookup LocateProgram(const CString& programPart) {
  // Nothing to run: an empty part, a bare folder (a dta entry left empty) or
  // the sentinel of a dta entry that is missing.
  if (NamesNothingToRun(programPart)) return ProgramLookup::Skip;
  Platform& platform = CurrentPlatform();
  for (const CString& candidate : ProgramCandidates(programPart)) {
    if (platform.PathFileExists(candidate)) return ProgramLookup::Run;
  }
  return ProgramLookup::Missing;
}

CString AddInstallerPrefix(const CString& commandLine) {
  if (commandLine.Contains(".msi") && !commandLine.Contains("msiexec.exe")) {
    return kInstallerPrefix + commandLine;
  }
  return commandLine;
}

}  // namespace tarvolin
