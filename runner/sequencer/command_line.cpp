#include "sequencer/command_line.h"

namespace tarvolin {

// Placeholders until resolution is built.
CString ExtractProgramPart(const CString& commandLine) { return commandLine; }
ProgramLookup LocateProgram(const CString& programPart) {
  (void)programPart;
  return ProgramLookup::Missing;
}
CString AddInstallerPrefix(const CString& commandLine) { return commandLine; }

}  // namespace tarvolin
