// The platform the checker gives the runner's code: it forwards the reads
// (profile values, file tests, whole files, environment, registry) to the
// machine's platform through the path map, keeps a current directory of its
// own, and refuses everything that would change the machine: no process is
// started, no file is opened for writing, no box is shown.
#pragma once

#include <string>

#include "checker/path_map.h"
#include "checker/refusing_platform.h"

namespace tarvolin::checker {

class ReadOnlyPlatform : public RefusingPlatform {
 public:
  ReadOnlyPlatform(Platform& machine, PathMap map, std::string currentDirectory)
      : machine_(machine), map_(std::move(map)), cwd_(std::move(currentDirectory)) {}

  // The local path of a Windows path as the runner would use it now
  // (relative paths against the current directory); nullopt when it cannot
  // be reached from here.
  std::optional<std::string> Reach(const std::string& path) const;
  std::string Absolute(const std::string& path) const { return AbsoluteWindowsPath(path, cwd_); }
  const std::string& CurrentDirectory() const { return cwd_; }

  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& defaultValue, uint32_t bufferSize,
                               const std::string& file) override;
  bool PathFileExists(const std::string& path) override;
  bool SetCurrentDirectory(const std::string& folder) override;
  std::optional<std::string> ReadFile(const std::string& path) override;
  std::optional<std::string> GetEnvironmentVariable(const std::string& name) override {
    return machine_.GetEnvironmentVariable(name);
  }
  [[noreturn]] void ExitProcess(int exitCode) override;
  long RegOpenKey(RegistryRoot root, const std::string& path, RegistryKey* key) override {
    return machine_.RegOpenKey(root, path, key);
  }
  long RegQueryValue(RegistryKey key, const std::string& valueName, uint32_t* type, uint8_t* data,
                     uint32_t* size) override {
    return machine_.RegQueryValue(key, valueName, type, data, size);
  }
  void RegCloseKey(RegistryKey key) override { machine_.RegCloseKey(key); }
  int64_t CurrentTimeSeconds() override { return machine_.CurrentTimeSeconds(); }
  bool LocalTime(int64_t seconds, std::tm* out) override { return machine_.LocalTime(seconds, out); }
  int SystemTimeMilliseconds() override { return machine_.SystemTimeMilliseconds(); }

 private:
  Platform& machine_;
  PathMap map_;
  std::string cwd_;
};

}  // namespace tarvolin::checker
