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

// File attributes the run log looks at (same numbers as Win32).
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeDevice = 0x40;
constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// How OpenLogFile treats the name it is given.
enum class LogFileOpen {
  Existing,   // OPEN_EXISTING: only a file that is already there
  CreateNew,  // CREATE_NEW: fails when anything holds the name
};

// Why OpenLogFile failed, as far as the run log cares.
enum class LogOpenFailure {
  None,
  NotFound,   // nothing at the name (Existing)
  NameTaken,  // something, possibly a dangling link, holds the name (CreateNew)
  Other,      // any other reason: folder missing, access denied, ...
};

// What GetFileInformationByHandle tells about an opened file.
struct FileIdentity {
  uint32_t attributes = 0;
  uint32_t links = 0;
};

// The run log's file: opened for appending only, so that every write lands
// at the file's end as it is at that moment, even with other writers.
class LogFile {
 public:
  virtual ~LogFile() = default;  // closes the file
  // One write of the bytes, as they are, at the file's end; false when it
  // failed or wrote less.
  virtual bool Append(const std::string& bytes) = 0;
  // GetFileInformationByHandle on the opened file; false on failure.
  virtual bool Identify(FileIdentity* identity) = 0;
  // GetFinalPathNameByHandleA (normalised, DOS volume name, so with the
  // "\\?\" prefix) of the opened file; nullopt on failure.
  virtual std::optional<std::string> FinalPath() = 0;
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
  // CreateFileA(path, FILE_APPEND_DATA, sharing that denies nothing, `how`,
  // FILE_FLAG_OPEN_REPARSE_POINT): a link at the name is opened as itself,
  // never followed. Null, with the reason in *failure, when it fails.
  virtual std::unique_ptr<LogFile> OpenLogFile(const std::string& path, LogFileOpen how,
                                               LogOpenFailure* failure) = 0;
  // The final path (as LogFile::FinalPath gives it) of a folder, links on
  // the way followed; nullopt when the folder cannot be opened.
  virtual std::optional<std::string> FolderFinalPath(const std::string& folder) = 0;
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
  // GetProcessWindowStation and GetUserObjectInformationA(UOI_FLAGS): true
  // when the process's window station is visible (WSF_VISIBLE); false also
  // when that cannot be read.
  virtual bool WindowStationVisible() = 0;
  // ProcessIdToSessionId of the running process; nullopt on failure.
  virtual std::optional<uint32_t> ProcessSessionId() = 0;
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
