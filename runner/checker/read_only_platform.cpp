#include "checker/read_only_platform.h"

#include <cstdlib>

namespace tarvolin::checker {

std::optional<std::string> ReadOnlyPlatform::Reach(const std::string& path) const {
  return map_.Resolve(Absolute(path));
}

std::string ReadOnlyPlatform::GetProfileString(const std::string& section, const std::string& key,
                                               const std::string& defaultValue,
                                               uint32_t bufferSize, const std::string& file) {
  if (auto local = Reach(file)) {
    return machine_.GetProfileString(section, key, defaultValue, bufferSize, *local);
  }
  // An unreachable file reads like an absent one.
  if (bufferSize == 0) return std::string();
  return defaultValue.substr(0, bufferSize - 1);
}

bool ReadOnlyPlatform::PathFileExists(const std::string& path) {
  auto local = Reach(path);
  return local && machine_.PathFileExists(*local);
}

bool ReadOnlyPlatform::SetCurrentDirectory(const std::string& folder) {
  cwd_ = Absolute(folder);
  return true;
}

std::optional<std::string> ReadOnlyPlatform::ReadFile(const std::string& path) {
  auto local = Reach(path);
  if (!local) return std::nullopt;
  return machine_.ReadFile(*local);
}

void ReadOnlyPlatform::ExitProcess(int) {
  // The checker predicts ends of a run; it never lets the runner's code end
  // the process. Reaching this is a fault of the checker.
  std::abort();
}

}  // namespace tarvolin::checker
