// Where the Windows paths of a script lie on the machine that checks it.
//
// `--map C:\=DIR` maps a drive or folder prefix onto a local folder; the
// checked script itself is mapped as a single file under the program folder.
// On Windows an unmapped path is its own local path; on other systems an
// unmapped Windows path cannot be reached.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvolin::checker {

// True for "X:\...", "X:/..." and "\\server\..." paths.
bool IsAbsoluteWindowsPath(const std::string& path);
// The path made absolute against `currentDirectory` (itself absolute), with
// "." and ".." parts resolved and "/" turned into "\".
std::string AbsoluteWindowsPath(const std::string& path, const std::string& currentDirectory);

class PathMap {
 public:
  explicit PathMap(bool unmappedPathsAreLocal) : unmappedPathsAreLocal_(unmappedPathsAreLocal) {}

  // `windowsPrefix` (a drive or folder, compared without regard to case)
  // lies at `localFolder`.
  void AddFolder(const std::string& windowsPrefix, const std::string& localFolder);
  // One file (compared without regard to case) lies at `localFile`.
  void AddFile(const std::string& windowsPath, const std::string& localFile);

  // The local path of an absolute Windows path; nullopt when it cannot be
  // reached from here.
  std::optional<std::string> Resolve(const std::string& absoluteWindowsPath) const;
  // The Windows path that a mapped folder gives a local folder, if any.
  std::optional<std::string> WindowsPathOf(const std::string& localFolder) const;

 private:
  struct Entry {
    std::string windows;  // absolute, without a trailing backslash (except "X:\")
    std::string local;
    bool file;
  };
  bool unmappedPathsAreLocal_;
  std::vector<Entry> entries_;
};

}  // namespace tarvolin::checker
