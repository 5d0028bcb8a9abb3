// The real platform of Tarvolin.exe: every seam operation is the Win32 or
// runtime-library call it is named after.
//
// <windows.h> turns many of these names into macros (CreateProcess becomes
// CreateProcessA, ...). It is included only here, the macros that collide
// with the seam's member names are removed, and the "A" functions are called
// by their full names.
#include <windows.h>
#include <direct.h>
#include <share.h>
#include <shlwapi.h>

#undef CreateProcess
#undef DialogBox
#undef GetEnvironmentVariable
#undef GetFileVersionInfo
#undef GetFileVersionInfoSize
#undef GetModuleFileName
#undef GetProfileString
#undef MessageBox
#undef PathFileExists
#undef RegOpenKey
#undef RegQueryValue
#undef SetCurrentDirectory
#undef VerQueryValue

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "services/platform_win32.h"

namespace tarvolin {
namespace {

// Sharing that denies nothing: other runs, a viewer or a child may read,
// write, rename or delete the log while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<std::string> FinalPathOf(HANDLE handle) {
  char buffer[MAX_PATH + 16];
  DWORD length = GetFinalPathNameByHandleA(handle, buffer, sizeof buffer,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < sizeof buffer) return std::string(buffer, length);
  if (length == 0) return std::nullopt;
  std::vector<char> larger(length + 1);
  length = GetFinalPathNameByHandleA(handle, larger.data(), static_cast<DWORD>(larger.size()),
                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= larger.size()) return std::nullopt;
  return std::string(larger.data(), length);
}

// A handle with FILE_APPEND_DATA but not FILE_WRITE_DATA: Windows puts every
// write at the file's current end, so writers that share the file never
// overwrite each other. Wine finds the end and writes there in two steps, so
// the runs that share a log also take turns through a named mutex of that
// file; a mutex that is not granted within a moment (held by something else
// than a run, or not ours to open) is given up for the rest of the run, and
// the lines are written without it.
class Win32LogFile : public LogFile {
 public:
  explicit Win32LogFile(HANDLE handle) : handle_(handle) {}
  ~Win32LogFile() override {
    if (turns_ != nullptr) CloseHandle(turns_);
    CloseHandle(handle_);
  }

  bool Append(const std::string& bytes) override {
    bool locked = TakeTurn();
    DWORD written = 0;
    bool ok = ::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    if (locked) ReleaseMutex(turns_);
    return ok;
  }

  bool Identify(FileIdentity* identity) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_, &info)) return false;
    identity->attributes = info.dwFileAttributes;
    identity->links = info.nNumberOfLinks;
    return true;
  }

  std::optional<std::string> FinalPath() override { return FinalPathOf(handle_); }

 private:
  static constexpr DWORD kTurnWaitMs = 2000;

  bool TakeTurn() {
    if (!turnsTried_) {
      turnsTried_ = true;
      BY_HANDLE_FILE_INFORMATION info;
      if (GetFileInformationByHandle(handle_, &info)) {
        char name[64];
        std::snprintf(name, sizeof name, "Global\\Tarvolin.log-%08lx-%08lx%08lx",
                      static_cast<unsigned long>(info.dwVolumeSerialNumber),
                      static_cast<unsigned long>(info.nFileIndexHigh),
                      static_cast<unsigned long>(info.nFileIndexLow));
        turns_ = CreateMutexA(nullptr, FALSE, name);
      }
    }
    if (turns_ == nullptr) return false;
    // An abandoned mutex (its holder was killed) is granted all the same.
    DWORD waited = WaitForSingleObject(turns_, kTurnWaitMs);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;
    CloseHandle(turns_);
    turns_ = nullptr;
    return false;
  }

  HANDLE handle_;
  HANDLE turns_ = nullptr;
  bool turnsTried_ = false;
};

HKEY RootHandle(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot: return HKEY_CLASSES_ROOT;
    case RegistryRoot::LocalMachine: return HKEY_LOCAL_MACHINE;
    case RegistryRoot::CurrentConfig: return HKEY_CURRENT_CONFIG;
    case RegistryRoot::CurrentUser: return HKEY_CURRENT_USER;
    case RegistryRoot::Users: return HKEY_USERS;
  }
  return HKEY_LOCAL_MACHINE;
}

// The About box and any other template-only dialog: OK and Cancel end it.
INT_PTR CALLBACK PlainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

class Win32Platform : public Platform {
 public:
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& defaultValue, uint32_t bufferSize,
                               const std::string& file) override {
    if (bufferSize == 0) return std::string();
    std::vector<char> buffer(bufferSize, '\0');
    DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(),
                                            buffer.data(), bufferSize, file.c_str());
    return std::string(buffer.data(), length < bufferSize ? length : bufferSize - 1);
  }

  bool PathFileExists(const std::string& path) override { return PathFileExistsA(path.c_str()) != FALSE; }

  bool SetCurrentDirectory(const std::string& folder) override { return _chdir(folder.c_str()) == 0; }

  std::unique_ptr<LogFile> OpenLogFile(const std::string& path, LogFileOpen how,
                                       LogOpenFailure* failure) override {
    // FILE_READ_ATTRIBUTES for GetFileInformationByHandle; no FILE_WRITE_DATA.
    HANDLE handle = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                kShareAll, nullptr,
                                how == LogFileOpen::CreateNew ? CREATE_NEW : OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        *failure = LogOpenFailure::NotFound;
      } else if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        *failure = LogOpenFailure::NameTaken;
      } else {
        *failure = LogOpenFailure::Other;
      }
      return nullptr;
    }
    *failure = LogOpenFailure::None;
    return std::make_unique<Win32LogFile>(handle);
  }

  std::optional<std::string> FolderFinalPath(const std::string& folder) override {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder.
    HANDLE handle = CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> path = FinalPathOf(handle);
    CloseHandle(handle);
    return path;
  }

  std::optional<std::string> ReadFile(const std::string& path) override {
    FILE* file = _fsopen(path.c_str(), "rb", _SH_DENYNO);
    if (file == nullptr) return std::nullopt;
    std::string contents;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, got);
    std::fclose(file);
    return contents;
  }

  std::string GetModuleFileName(uint32_t limit) override {
    if (limit == 0) return std::string();
    std::vector<char> buffer(limit, '\0');
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), limit);
    // On truncation the length equals the limit and the text is cut to limit - 1.
    if (length >= limit) length = limit - 1;
    return std::string(buffer.data(), length);
  }

  std::optional<std::string> GetEnvironmentVariable(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  [[noreturn]] void ExitProcess(int exitCode) override { std::exit(exitCode); }

  long RegOpenKey(RegistryRoot root, const std::string& path, RegistryKey* key) override {
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExA(RootHandle(root), path.c_str(), 0, KEY_READ, &opened);
    if (result == ERROR_SUCCESS) *key = reinterpret_cast<RegistryKey>(opened);
    return result;
  }

  long RegQueryValue(RegistryKey key, const std::string& valueName, uint32_t* type, uint8_t* data,
                     uint32_t* size) override {
    DWORD valueType = 0;
    DWORD valueSize = *size;
    LONG result = RegQueryValueExA(reinterpret_cast<HKEY>(key), valueName.c_str(), nullptr,
                                   &valueType, data, &valueSize);
    *type = valueType;
    *size = valueSize;
    return result;
  }

  void RegCloseKey(RegistryKey key) override { ::RegCloseKey(reinterpret_cast<HKEY>(key)); }

  ProcessStart CreateProcess(const std::string& commandLine, int showWindow) override {
    // CreateProcessA may write into the command line, so it gets a copy.
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(showWindow);
    PROCESS_INFORMATION info{};
    ProcessStart result;
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      result.error = GetLastError();
      return result;
    }
    CloseHandle(info.hThread);
    result.started = true;
    result.process = reinterpret_cast<ProcessHandle>(info.hProcess);
    return result;
  }

  void WaitForProcess(ProcessHandle process) override {
    WaitForSingleObject(reinterpret_cast<HANDLE>(process), INFINITE);
  }

  uint32_t GetExitCodeProcess(ProcessHandle process) override {
    DWORD code = 0;
    ::GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &code);
    return code;
  }

  void CloseProcess(ProcessHandle process) override { CloseHandle(reinterpret_cast<HANDLE>(process)); }

  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

  int64_t CurrentTimeSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }

  bool LocalTime(int64_t seconds, std::tm* out) override {
    time_t value = static_cast<time_t>(seconds);
    const std::tm* local = std::localtime(&value);
    if (local == nullptr) return false;
    *out = *local;
    return true;
  }

  int SystemTimeMilliseconds() override {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return now.wMilliseconds;
  }

  uint32_t GetFileVersionInfoSize(const std::string& file) override {
    DWORD handle = 0;
    return GetFileVersionInfoSizeA(file.c_str(), &handle);
  }

  bool GetFileVersionInfo(const std::string& file, uint32_t size, void* data) override {
    return GetFileVersionInfoA(file.c_str(), 0, size, data) != FALSE;
  }

  bool VerQueryValue(const void* block, const std::string& subBlock, const void** value,
                     uint32_t* length) override {
    void* found = nullptr;
    UINT foundLength = 0;
    if (!VerQueryValueA(block, subBlock.c_str(), &found, &foundLength)) return false;
    *value = found;
    *length = foundLength;
    return true;
  }

  std::string LoadResourceString(uint32_t id) override {
    char buffer[4096];
    int length = LoadStringA(GetModuleHandleA(nullptr), id, buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
  }

  bool WindowStationVisible() override {
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (station == nullptr ||
        !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
      return false;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
  }

  std::optional<uint32_t> ProcessSessionId() override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
    return session;
  }

  int MessageBox(const std::string& text, const std::string& title, uint32_t type) override {
    return MessageBoxA(nullptr, text.c_str(), title.c_str(), type);
  }

  int DialogBox(uint32_t templateId) override {
    return static_cast<int>(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(templateId),
                                            nullptr, PlainDialogProc, 0));
  }
};

}  // namespace

Platform& Win32PlatformInstance() {
  // Never destroyed: the runtime library's exit processing may still close
  // the log through it after a fatal error.
  static Win32Platform* const platform = new Win32Platform;
  return *platform;
}

}  // namespace tarvolin
