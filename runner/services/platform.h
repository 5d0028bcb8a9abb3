// The one seam between the runner's logic and the operating system.
//
// Every operating-system service the runner uses goes through `Platform`.
// Its operations read like the Win32 calls the runner's behaviour is defined
// by. The shipped Tarvolin.exe installs `Win32Platform` (platform_win32.cpp);
// host tests install an in-memory fake (tests/runner/fake_platform.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace tarvolin {

// The five predefined registry roots the runner can name.
enum class RegistryRoot { ClassesRoot, LocalMachine, CurrentConfig, CurrentUser, Users };

// Registry value types the probe distinguishes (same numbers as Win32).
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Win32 result codes the logic looks at.
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorMoreData = 234;

// Show states for a started child's window.
constexpr int kSwHide = 0;
constexpr int kSwShow = 5;

// Opaque handles: the platform decides what they mean.
using RegistryKey = uintptr_t;
using ProcessHandle = uintptr_t;

// A file opened for appending, as the run log needs it: text-mode writes
// (each "\n" reaches the file as CR LF), explicit flush, close.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes the bytes; returns false once any write has failed (the stream
  // then stays failed and ignores further writes).
  virtual bool Write(const std::string& text) = 0;
  // Pushes buffered bytes to the file; false when the stream has failed.
  virtual bool Flush() = 0;
  // Flushes and closes; further calls do nothing.
  virtual void Close() = 0;
};

// A started child process.
struct ProcessStart {
  bool started = false;        // false: CreateProcessA failed
  uint32_t error = 0;          // GetLastError() when not started
  ProcessHandle process = 0;   // valid only when started
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Files and folders -------------------------------------------------
  // GetPrivateProfileStringA: the value of `key` in `section` of `file`,
  // cut to bufferSize - 1 bytes; `defaultValue` (also cut) when the file,
  // section or key is absent.
  virtual std::string GetProfileString(const std::string& section, const std::string& key,
                                       const std::string& defaultValue, uint32_t bufferSize,
                                       const std::string& file) = 0;
  // PathFileExistsA: true when a file or folder exists; relative paths are
  // taken against the current directory.
  virtual bool PathFileExists(const std::string& path) = 0;
  // SetCurrentDirectoryA through the runtime library; false on failure.
  virtual bool SetCurrentDirectory(const std::string& folder) = 0;
  // Opens `path` for appending in text mode with sharing that denies
  // nothing (creating it when missing); null when it cannot be opened.
  virtual std::unique_ptr<AppendFile> OpenAppend(const std::string& path) = 0;
  // Reads a whole file as bytes (shared with other readers and writers);
  // nullopt when it cannot be opened.
  virtual std::optional<std::string> ReadFile(const std::string& path) = 0;

  // --- The running program -----------------------------------------------
  // GetModuleFileNameA(NULL, buffer, limit): the executable's full path,
  // cut to limit - 1 bytes.
  virtual std::string GetModuleFileName(uint32_t limit) = 0;
  // getenv: the variable's value, nullopt when it is not set.
  virtual std::optional<std::string> GetEnvironmentVariable(const std::string& name) = 0;
  // Ends the process at once through the runtime library's exit (static
  // objects are destroyed, so open streams are flushed and closed).
  [[noreturn]] virtual void ExitProcess(int exitCode) = 0;

  // --- Registry ----------------------------------------------------------
  // RegOpenKeyExA(root, path, 0, KEY_READ, &key): 0 and an open key on
  // success, a Win32 error code otherwise.
  virtual long RegOpenKey(RegistryRoot root, const std::string& path, RegistryKey* key) = 0;
  // RegQueryValueExA(key, name, NULL, &type, data, &size): on entry *size is
  // the buffer size; on return it holds the bytes stored or needed.
  virtual long RegQueryValue(RegistryKey key, const std::string& valueName, uint32_t* type,
                             uint8_t* data, uint32_t* size) = 0;
  virtual void RegCloseKey(RegistryKey key) = 0;

  // --- Processes ---------------------------------------------------------
  // CreateProcessA(NULL, writable copy of commandLine, NULL, NULL, FALSE, 0,
  // NULL, NULL, STARTUPINFOA{cb, STARTF_USESHOWWINDOW, showWindow}, &pi).
  // The thread handle is closed at once; the process handle is returned.
  virtual ProcessStart CreateProcess(const std::string& commandLine, int showWindow) = 0;
  // WaitForSingleObject(process, INFINITE).
  virtual void WaitForProcess(ProcessHandle process) = 0;
  // GetExitCodeProcess: the child's 32-bit exit code.
  virtual uint32_t GetExitCodeProcess(ProcessHandle process) = 0;
  virtual void CloseProcess(ProcessHandle process) = 0;

  // --- Time --------------------------------------------------------------
  virtual void Sleep(uint32_t milliseconds) = 0;
  // time(): the calendar time in whole seconds.
  virtual int64_t CurrentTimeSeconds() = 0;
  // localtime() of `seconds`; false when the conversion fails.
  virtual bool LocalTime(int64_t seconds, std::tm* out) = 0;
  // GetSystemTime().wMilliseconds: 0 to 999.
  virtual int SystemTimeMilliseconds() = 0;

  // --- Resources and user interface ---------------------------------------
  // GetFileVersionInfoSizeA: size of the file's version resource, 0 when
  // the file cannot be found or has none. Bare names follow the module
  // search, which begins with the running program's folder.
  virtual uint32_t GetFileVersionInfoSize(const std::string& file) = 0;
  // GetFileVersionInfoA: fills `data` (of `size` bytes); false on failure.
  virtual bool GetFileVersionInfo(const std::string& file, uint32_t size, void* data) = 0;
  // VerQueryValueA on a block filled by GetFileVersionInfo.
  virtual bool VerQueryValue(const void* block, const std::string& subBlock, const void** value,
                             uint32_t* length) = 0;
  // LoadStringA from the program's own string table; empty when absent.
  virtual std::string LoadResourceString(uint32_t id) = 0;
  // MessageBoxA(NULL, text, title, type); returns the button pressed.
  virtual int MessageBox(const std::string& text, const std::string& title, uint32_t type) = 0;
  // DialogBoxParamA on the program's own dialog template `templateId`, with
  // no owner window; returns when OK or Cancel ends it, with that button.
  virtual int DialogBox(uint32_t templateId) = 0;
};

// The platform the logic talks to. The program entry installs the real one;
// tests install a fake for the duration of a test.
Platform& CurrentPlatform();
void InstallPlatform(Platform* platform);

}  // namespace tarvolin
