/*
 * Reads single values from the main script and the dta files through the platform's profile
 * lookup, with "nofound" as the default for anything absent, and splits and expands one %VARIABLE%
 * reference.
 */
#include "script/script_file.h"

#include "services/platform.h"

namespace tarvolin {

CString MainScriptPath() { return g_programFolder + kScriptName; }

CString GetGeneralValue(const CString& key) {
  return CurrentPlatform().GetProfileString("general", key, kNotFound, kValueBufferSize,
                                            MainScriptPath());
}

CString GetCommandValue(const CString& key, const CString& number) {
  return CurrentPlatform().GetProfileString("command " + number, key, kNotFound, kValueBufferSize,
                                            MainScriptPath());
}

CString GetAppCommand(const CString& number, const CString& dtaPath, const CString& baseFolder) {
  Platform& platform = CurrentPlatform();
  // Both keys come from section App of the dta file; an unset CmdLine (nofound or empty) leaves
  // the command as folder plus file.
  CString file = platform.GetProfileString("App", "Exe_File" + number, kNotFound, kValueBufferSize,
                                           dtaPath);
  // The smaller buffer limits how much of CmdLine is read.
  CString arguments = platform.GetProfileString("App", "CmdLine" + number, kNotFound,
                                                kCmdLineBufferSize, dtaPath);
  if (IsSet(arguments)) return baseFolder + file + " " + arguments;
  return baseFolder + file;
}

EnvReference SplitEnvReference(const CString& text) {
  EnvReference parts;
  int percent = text.Find('%');
  if (percent < 0) return parts;
  parts.hasPercent = true;
  // For "a%TEMP%\x": dropped is "a", name is "TEMP" and rest is "\x".
  parts.dropped = text.Left(percent);
  CString tail = text.Mid(percent + 1);
  int closing = tail.Find('%');
  if (closing < 0) {
    parts.rest = tail;
  } else {
    parts.name = tail.Left(closing);
    parts.rest = tail.Mid(closing + 1);
  }
  return parts;
}

CString ExpandEnvVar(const CString& text) {
  EnvReference parts = SplitEnvReference(text);
  if (!parts.hasPercent) return text;
  CString value;
  // An empty name, as in "%%x" or a single "%", or an undefined variable expands to nothing, so
  // "%NOPE%\x" gives "\x".
  if (!parts.name.IsEmpty()) {
    if (auto found = CurrentPlatform().GetEnvironmentVariable(parts.name)) value = *found;
  }
  return value + parts.rest;
}

// Both checks are needed, because the lookup returns the empty text for a key written with no
// value.
bool IsSet(const CString& text) { return text != kNotFound && !text.IsEmpty(); }

}  // namespace tarvolin
