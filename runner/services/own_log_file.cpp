#include "services/own_log_file.h"

#include <cctype>

namespace tarvolin {
namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// True when the opened file is the folder's own Tarvolin.log and nothing
// else: a plain file, reached by one name, at the place asked for. Under
// Windows a symbolic link or junction opens as a reparse point; under Wine a
// Unix symbolic link is followed, but its handle's final path is the
// target's. A hard link shows as a second link.
bool IsOwnPlainFile(LogFile& file, const std::string& folder) {
  FileIdentity identity;
  if (!file.Identify(&identity)) return false;
  constexpr uint32_t kNotPlain = kFileAttributeDirectory | kFileAttributeDevice | kFileAttributeReparsePoint;
  if ((identity.attributes & kNotPlain) != 0 || identity.links != 1) return false;

  std::optional<std::string> finalPath = file.FinalPath();
  std::optional<std::string> folderPath = CurrentPlatform().FolderFinalPath(folder);
  if (!finalPath || !folderPath) return false;
  // Both paths come from the same call, so they carry the same "\\?\" or
  // "\\?\UNC\" prefix; only the letter case of the name may differ.
  std::string expected = *folderPath;
  if (expected.empty() || expected.back() != '\\') expected += '\\';
  return SameIgnoringCase(*finalPath, expected + kLogFileName);
}

}  // namespace

std::unique_ptr<LogFile> OpenOwnLogFile(const std::string& folder) {
  const std::string path = folder + "\\" + kLogFileName;
  Platform& platform = CurrentPlatform();
  // Another run may create or remove the log between the two opens; one
  // more round settles that. A name held by a dangling link stays held.
  for (int round = 0; round < 2; ++round) {
    LogOpenFailure failure = LogOpenFailure::None;
    std::unique_ptr<LogFile> file = platform.OpenLogFile(path, LogFileOpen::Existing, &failure);
    if (file == nullptr && failure == LogOpenFailure::NotFound) {
      file = platform.OpenLogFile(path, LogFileOpen::CreateNew, &failure);
      if (file == nullptr && failure == LogOpenFailure::NameTaken) continue;
    }
    if (file == nullptr) return nullptr;
    if (!IsOwnPlainFile(*file, folder)) return nullptr;
    return file;
  }
  return nullptr;
}

}  // namespace tarvolin
