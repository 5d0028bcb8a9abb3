// Read operations on the main script and the dta files.
//
// Every lookup goes to the file each time (nothing is cached) and yields the
// sentinel "nofound" when the file, section or key is absent.
#pragma once

#include "services/cstring.h"

namespace tarvolin {

constexpr const char* kNotFound = "nofound";
constexpr const char* kScriptName = "\\Tarvolin.ini";
constexpr uint32_t kValueBufferSize = 300;
constexpr uint32_t kDtaPathBufferSize = 150;
constexpr uint32_t kCmdLineBufferSize = 50;

// The folder of the executable without a trailing backslash (set once at
// start-up).
extern CString g_programFolder;

// program folder + "\Tarvolin.ini".
CString MainScriptPath();

// Key of section "general" of the main script.
CString GetGeneralValue(const CString& key);
// Key of section "command <number>" of the main script.
CString GetCommandValue(const CString& key, const CString& number);
// Command <number> of a dta file: baseFolder + Exe_File<number> [+ " " +
// CmdLine<number>, cut to 49 bytes].
CString GetAppCommand(const CString& number, const CString& dtaPath, const CString& baseFolder);
// A value taken apart as ExpandEnvVar reads it: the text before the first
// "%" (dropped), the variable name up to the next "%" (empty when there is
// none) and the rest after it (the whole tail when there is no second "%").
struct EnvReference {
  bool hasPercent = false;
  CString dropped;
  CString name;
  CString rest;
};
EnvReference SplitEnvReference(const CString& text);

// Expands the first %VARIABLE% of a value that begins with it; text before
// the first "%" is dropped.
CString ExpandEnvVar(const CString& text);
// True when the text is neither "nofound" nor empty.
bool IsSet(const CString& text);

}  // namespace tarvolin
