/*
 * Turns Windows paths into local ones for the checker. AbsoluteWindowsPath splits a path into a
 * root ("X:\" or "\\") and parts, then resolves "." and "..". PathMap stores folder and file
 * entries normalised that way against "C:\". Resolve picks an exact file entry over any folder,
 * else the longest matching folder prefix, and appends the rest of the path to that entry's local
 * path. WindowsPathOf goes the other way, taking the first folder entry whose local folder holds
 * the given one. A path no entry matches is returned unchanged or as nullopt, as the constructor
 * flag chooses.
 */
#include "checker/path_map.h"

#include <algorithm>
#include <cctype>

namespace tarvolin::checker {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits at "\" and "/", dropping empty parts.
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Stops at three characters so a drive root keeps its backslash: "C:\Tools\\" becomes "C:\Tools"
// but "C:\" stays "C:\".
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

bool IsAbsoluteWindowsPath(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  // Only two leading backslashes count as a server path; "//server\share" is not absolute here.
  return path.rfind("\\\\", 0) == 0;
}

// Worked example: "..\b\.\c" against "D:\x\y" gives root "D:\" and parts x, y, .., b, ., c, which
// resolve to x, b, c and so to "D:\x\b\c".
std::string AbsoluteWindowsPath(const std::string& path, const std::string& currentDirectory) {
  std::string root;
  std::vector<std::string> parts;
  if (IsAbsoluteWindowsPath(path)) {
    bool unc = path.rfind("\\\\", 0) == 0;
    root = unc ? "\\\\" : path.substr(0, 2) + "\\";
    // Both root forms are two characters long, so the parts start at index 2, and a server name
    // becomes the first part.
    parts = Parts(path.substr(unc ? 2 : 2));
  } else {
    // The current directory is itself made absolute against "C:\"; that call cannot recurse
    // further because "C:\" is absolute.
    std::string base = AbsoluteWindowsPath(currentDirectory, "C:\\");
    bool unc = base.rfind("\\\\", 0) == 0;
    root = unc ? "\\\\" : base.substr(0, 2) + "\\";
    // "\x" starts at the drive's root, "x" at the current directory.
    if (path.empty() || (path[0] != '\\' && path[0] != '/')) parts = Parts(base.substr(2));
    if (path.size() >= 2 && path[1] == ':') {
      for (const std::string& part : Parts(path.substr(2))) parts.push_back(part);
    } else {
      for (const std::string& part : Parts(path)) parts.push_back(part);
    }
  }
  std::vector<std::string> resolved;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    // A ".." at the root is dropped rather than failing, so "C:\..\a" resolves to "C:\a".
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
  }
  std::string result = root;
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i > 0) result += '\\';
    result += resolved[i];
  }
  return result;
}

// The prefix is normalised against "C:\", so a relative prefix lands under C:\. Its trailing
// separators are then stripped, keeping the Entry rule that only a bare drive root ends in "\".
void PathMap::AddFolder(const std::string& windowsPrefix, const std::string& localFolder) {
  entries_.push_back({WithoutTrailingSeparator(AbsoluteWindowsPath(windowsPrefix, "C:\\")),
                      localFolder, false});
}

void PathMap::AddFile(const std::string& windowsPath, const std::string& localFile) {
  entries_.push_back({AbsoluteWindowsPath(windowsPath, "C:\\"), localFile, true});
}

std::optional<std::string> PathMap::Resolve(const std::string& absoluteWindowsPath) const {
  const std::string path = Lower(absoluteWindowsPath);
  const Entry* best = nullptr;
  for (const Entry& entry : entries_) {
    const std::string windows = Lower(entry.windows);
    bool matches;
    if (entry.file) {
      matches = path == windows;
    } else {
      // A folder matches only at a whole part: "c:\tools" matches "c:\tools" and "c:\tools\a.exe"
      // but not "c:\toolsx". A root such as "c:\" already ends in a separator, so it matches every
      // path on its drive.
      bool endsInSeparator = windows.back() == '\\';
      matches = path.rfind(windows, 0) == 0 &&
                (path.size() == windows.size() || endsInSeparator || path[windows.size()] == '\\');
    }
    // Files first, then the longest folder.
    if (matches && (best == nullptr || (entry.file && !best->file) ||
                    (entry.file == best->file && entry.windows.size() > best->windows.size()))) {
      // Only a strictly longer folder replaces the current best, so of two equal prefixes the one
      // added first wins.
      best = &entry;
    }
  }
  if (best == nullptr) {
    if (unmappedPathsAreLocal_) return absoluteWindowsPath;
    return std::nullopt;
  }
  if (best->file) return best->local;
  // The rest is cut from the original-case path at the prefix length. For example, entry
  // "C:\Tools" at "/srv/tools" and path "C:\Tools\bin\a.exe" give rest "bin\a.exe" and the result
  // "/srv/tools\bin\a.exe". The backslashes of the rest are kept.
  std::string rest = absoluteWindowsPath.substr(std::min(best->windows.size(), absoluteWindowsPath.size()));
  while (!rest.empty() && rest.front() == '\\') rest.erase(rest.begin());
  if (rest.empty()) return best->local;
  std::string local = best->local;
  if (local.back() != '/' && local.back() != '\\') local += '\\';
  return local + rest;
}

// Takes the first folder entry in the order added, not the longest, and compares local paths with
// case. "/srv/tools" matches "/srv/tools/bin" but not "/srv/toolsx", and a local folder ending in
// "/" matches any path below it. So "/srv/tools/bin" under "C:\Tools" gives "C:\Tools\bin".
std::optional<std::string> PathMap::WindowsPathOf(const std::string& localFolder) const {
  for (const Entry& entry : entries_) {
    if (entry.file) continue;
    std::string local = WithoutTrailingSeparator(entry.local);
    if (localFolder.rfind(local, 0) != 0) continue;
    if (localFolder.size() != local.size() && localFolder[local.size()] != '/' &&
        localFolder[local.size()] != '\\' && local.back() != '/') {
      continue;
    }
    std::string rest = localFolder.substr(local.size());
    std::string windows = entry.windows;
    for (const std::string& part : Parts(rest)) {
      if (windows.back() != '\\') windows += '\\';
      windows += part;
    }
    return windows;
  }
  return std::nullopt;
}

}  // namespace tarvolin::checker
