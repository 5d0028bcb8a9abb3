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
  CString file = platform.GetProfileString("App", "Exe_File" + number, kNotFound, kValueBufferSize,
                                           dtaPath);
  CString arguments = platform.GetProfileString("App", "CmdLine" + number, kNotFound,
                                                kCmdLineBufferSize, dtaPath);
  if (IsSet(arguments)) return baseFolder + file + " " + arguments;
  return baseFolder + file;
}

CString ExpandEnvVar(const CString& text) {
  int percent = text.Find('%');
  if (percent < 0) return text;
  CString tail = text.Mid(percent + 1);
  int closing = tail.Find('%');
  CString name, rest;
  if (closing < 0) {
    rest = tail;
  } else {
    name = tail.Left(closing);
    rest = tail.Mid(closing + 1);
  }
  CString value;
  if (!name.IsEmpty()) {
    if (auto found = CurrentPlatform().GetEnvironmentVariable(name)) value = *found;
  }
  return value + rest;
}

bool IsSet(const CString& text) { return text != kNotFound && !text.IsEmpty(); }

}  // namespace tarvolin
