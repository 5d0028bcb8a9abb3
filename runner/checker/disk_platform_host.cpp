/*
 * Gives the checker a Platform that reads a build machine's local disk instead of the target.
 * Paths from the path map are turned into local paths. File tests and reads go through stat and
 * file streams, and profile values go through ReadProfileString on the whole file's contents. The
 * registry answers not found to every open and query, no environment variable is found, and
 * changing the directory fails. DiskPlatformInstance hands out one shared instance.
 */
#include "checker/disk_platform_host.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <vector>

#include "checker/refusing_platform.h"
#include "services/profile_reader.h"

namespace tarvolin::checker {
namespace {

// The local path of a path the path map produced: "\" becomes "/", and each
// part that does not exist as written is matched without regard to case,
// as Windows would.
std::string LocalPath(const std::string& path) {
  // After the separators are converted, only absolute paths are mapped. Any other path gives an
  // empty string, which PathFileExists and ReadFile treat as absent.
  std::string unix = path;
  for (char& c : unix) {
    if (c == '\\') c = '/';
  }
  if (unix.empty() || unix[0] != '/') return std::string();
  std::string result;
  size_t at = 1;
  // Each part that does not exist as written is matched against the entries of the folder built so
  // far, ignoring case. For example, "/Data/SETUP.exe" finds "/data/setup.exe". Empty parts from
  // doubled separators are skipped.
  while (at <= unix.size()) {
    size_t end = unix.find('/', at);
    if (end == std::string::npos) end = unix.size();
    std::string part = unix.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    std::string candidate = result + "/" + part;
    struct stat info;
    if (stat(candidate.c_str(), &info) != 0) {
      if (DIR* dir = opendir(result.empty() ? "/" : result.c_str())) {
        while (dirent* entry = readdir(dir)) {
          if (strcasecmp(entry->d_name, part.c_str()) == 0) {
            candidate = result + "/" + entry->d_name;
            break;
          }
        }
        closedir(dir);
      }
    }
    // If no entry matches, the part is kept as written, so a later stat on the result simply
    // fails.
    result = candidate;
  }
  // A path made only of separators maps to "/".
  return result.empty() ? "/" : result;
}

class DiskPlatform : public RefusingPlatform {
 public:
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& defaultValue, uint32_t bufferSize,
                               const std::string& file) override {
    // A file that cannot be read answers like a missing key: the default cut to bufferSize - 1
    // bytes, or an empty string for a zero buffer.
    std::optional<std::string> contents = ReadFile(file);
    if (!contents) {
      if (bufferSize == 0) return std::string();
      return defaultValue.substr(0, bufferSize - 1);
    }
    return ReadProfileString(*contents, section, key, defaultValue, bufferSize);
  }

  bool PathFileExists(const std::string& path) override {
    std::string local = LocalPath(path);
    struct stat info;
    return !local.empty() && stat(local.c_str(), &info) == 0;
  }

  bool SetCurrentDirectory(const std::string&) override { return false; }

  std::optional<std::string> ReadFile(const std::string& path) override {
    std::string local = LocalPath(path);
    struct stat info;
    // Only regular files are read; a folder or a missing path gives no contents.
    if (local.empty() || stat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    std::ifstream in(local, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  // The build machine's variables say nothing about the target's.
  std::optional<std::string> GetEnvironmentVariable(const std::string&) override {
    return std::nullopt;
  }
  [[noreturn]] void ExitProcess(int exitCode) override { std::exit(exitCode); }
  // Every registry open fails with kErrorFileNotFound, so from here every registry reference looks
  // missing.
  long RegOpenKey(RegistryRoot, const std::string&, RegistryKey*) override {
    return kErrorFileNotFound;
  }
  long RegQueryValue(RegistryKey, const std::string&, uint32_t*, uint8_t*, uint32_t*) override {
    return kErrorFileNotFound;
  }
  void RegCloseKey(RegistryKey) override {}
  int64_t CurrentTimeSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  bool LocalTime(int64_t seconds, std::tm* out) override {
    std::time_t time = static_cast<std::time_t>(seconds);
    return localtime_r(&time, out) != nullptr;
  }
  int SystemTimeMilliseconds() override { return 0; }
};

}  // namespace

Platform& DiskPlatformInstance() {
  static DiskPlatform platform;
  return platform;
}

}  // namespace tarvolin::checker
