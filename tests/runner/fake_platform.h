// In-memory, scriptable stand-in for the operating system, for host tests.
//
// Files and folders, profile files read by our own profile reader, a
// registry store, a clock that only moves when the runner sleeps (or when a
// started child "runs"), scripted child processes, message boxes and version
// resources. Everything the logic asks for is recorded in `events` so that a
// test can assert the order a user would see.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/platform.h"

namespace tarvolin::testing {

// Thrown by ExitProcess so that a test can observe a fatal end.
struct ProcessExit {
  int code;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // --- Set-up --------------------------------------------------------------
  // Paths are Windows paths ("C:\dir\file"); comparisons ignore case.
  void AddFolder(const std::string& path);           // and its parents
  void AddFile(const std::string& path, const std::string& contents = "");  // folders too
  void RemoveFile(const std::string& path);
  std::string FileContents(const std::string& path) const;  // "" when absent
  bool HasFile(const std::string& path) const;

  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void SetModulePath(const std::string& path) { modulePath_ = path; }

  // Registry: keys are "ROOT\path" as the runner spells roots in scripts.
  void AddRegistryKey(RegistryRoot root, const std::string& path);
  void SetRegistryValue(RegistryRoot root, const std::string& path, const std::string& name,
                        uint32_t type, const std::string& bytes);
  int OpenRegistryKeys() const { return openKeys_; }

  // Child processes. A behaviour is chosen by the first token of the command
  // line's program (exact command line match is tried first).
  struct ChildBehaviour {
    uint32_t exitCode = 0;
    bool failsToStart = false;
    uint32_t startError = 2;           // ERROR_FILE_NOT_FOUND
    uint32_t runMilliseconds = 0;      // the clock moves this much while it runs
    uint32_t startMilliseconds = 0;    // the clock moves this much in the start attempt
    std::function<void()> onRun;       // side effects while the child runs
  };
  void SetChild(const std::string& commandLine, ChildBehaviour behaviour) {
    children_[commandLine] = std::move(behaviour);
  }
  struct StartedProcess {
    std::string commandLine;
    int showWindow;
    std::string currentDirectory;
  };
  const std::vector<StartedProcess>& Started() const { return started_; }
  int OpenProcessHandles() const { return openProcesses_; }

  // Clock: milliseconds since the fake epoch (a fixed local date).
  int64_t NowMs() const { return nowMs_; }
  void SetNowMs(int64_t ms) { nowMs_ = ms; }
  // Runs `action` once the clock reaches `atMs` (checked whenever it moves).
  void At(int64_t atMs, std::function<void()> action);
  void FailLocalTime(bool fail) { failLocalTime_ = fail; }
  uint64_t TotalSleptMs() const { return totalSleptMs_; }

  // Version resources of files, by path. A bare name given to the version
  // calls is searched as the platform does: the running program's folder,
  // then the current directory, then C:\windows\system32 and C:\windows.
  struct VersionResource {
    std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
    std::map<std::string, std::string> strings;               // "\StringFileInfo\...\Key" -> value
  };
  void SetVersionResource(const std::string& file, VersionResource resource);

  void SetResourceString(uint32_t id, const std::string& text) { strings_[id] = text; }
  void FailLogOpen(bool fail) { failAppendOpen_ = fail; }

  struct Box {
    std::string text;
    std::string title;
    uint32_t type;
  };
  const std::vector<Box>& Boxes() const { return boxes_; }
  std::vector<std::string> BoxTexts() const;

  // Everything the logic did, in order: "box: <text>", "start: <cmd>",
  // "cwd: <folder>", "sleep: <ms>", "exit: <code>", "dialog: <id>".
  std::vector<std::string> events;
  // Every path PathFileExists was asked about, in order.
  std::vector<std::string> probedPaths;
  std::string CurrentDirectory() const { return cwd_; }

  // --- Platform --------------------------------------------------------------
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& defaultValue, uint32_t bufferSize,
                               const std::string& file) override;
  bool PathFileExists(const std::string& path) override;
  bool SetCurrentDirectory(const std::string& folder) override;
  std::unique_ptr<AppendFile> OpenAppend(const std::string& path) override;
  std::optional<std::string> ReadFile(const std::string& path) override;
  std::string GetModuleFileName(uint32_t limit) override;
  std::optional<std::string> GetEnvironmentVariable(const std::string& name) override;
  [[noreturn]] void ExitProcess(int exitCode) override;
  long RegOpenKey(RegistryRoot root, const std::string& path, RegistryKey* key) override;
  long RegQueryValue(RegistryKey key, const std::string& valueName, uint32_t* type, uint8_t* data,
                     uint32_t* size) override;
  void RegCloseKey(RegistryKey key) override;
  ProcessStart CreateProcess(const std::string& commandLine, int showWindow) override;
  void WaitForProcess(ProcessHandle process) override;
  uint32_t GetExitCodeProcess(ProcessHandle process) override;
  void CloseProcess(ProcessHandle process) override;
  void Sleep(uint32_t milliseconds) override;
  int64_t CurrentTimeSeconds() override;
  bool LocalTime(int64_t seconds, std::tm* out) override;
  int SystemTimeMilliseconds() override;
  uint32_t GetFileVersionInfoSize(const std::string& file) override;
  bool GetFileVersionInfo(const std::string& file, uint32_t size, void* data) override;
  bool VerQueryValue(const void* block, const std::string& subBlock, const void** value,
                     uint32_t* length) override;
  std::string LoadResourceString(uint32_t id) override;
  int MessageBox(const std::string& text, const std::string& title, uint32_t type) override;
  int DialogBox(uint32_t templateId) override;

  // Full, normalised, lower-case key for a path (relative to the current
  // directory when it has no drive).
  std::string Key(const std::string& path) const;

 private:
  struct RegistryKeyData {
    std::map<std::string, std::pair<uint32_t, std::string>> values;  // lower-case name
  };
  friend class FakeAppendFile;
  void AdvanceClock(int64_t ms);
  std::string SerializeVersion(const VersionResource& resource) const;
  const VersionResource* FindVersionResource(const std::string& file) const;
  static std::string RegistryPath(RegistryRoot root, const std::string& path);

  std::map<std::string, std::string> files_;   // key -> contents
  std::set<std::string> folders_;              // keys
  std::string cwd_ = "C:\\";
  std::map<std::string, std::string> env_;
  std::string modulePath_ = "C:\\Tarvolin\\Tarvolin.exe";
  std::map<std::string, RegistryKeyData> registry_;  // lower-case "root\path"
  std::map<RegistryKey, std::string> openKeyPaths_;
  RegistryKey nextKey_ = 1;
  int openKeys_ = 0;
  std::map<std::string, ChildBehaviour> children_;
  std::vector<StartedProcess> started_;
  std::map<ProcessHandle, ChildBehaviour> processes_;
  ProcessHandle nextProcess_ = 100;
  int openProcesses_ = 0;
  int64_t nowMs_ = 0;
  std::multimap<int64_t, std::function<void()>> scheduled_;
  bool failLocalTime_ = false;
  uint64_t totalSleptMs_ = 0;
  std::map<std::string, VersionResource> versions_;  // path keys
  std::map<const void*, size_t> filledBlocks_;       // blocks GetFileVersionInfo filled
  std::map<uint32_t, std::string> strings_;
  bool failAppendOpen_ = false;
  std::vector<Box> boxes_;
};

// Installs a fake for the lifetime of the fixture object.
class ScopedFakePlatform {
 public:
  ScopedFakePlatform() { InstallPlatform(&fake); }
  ~ScopedFakePlatform() { InstallPlatform(nullptr); }
  FakePlatform fake;
};

}  // namespace tarvolin::testing
