/*
 * Implements the platform interface entirely in memory for the runner's tests. Files, folders,
 * version resources and the current folder are kept in maps keyed by Key's normalised lower-case
 * paths, so every path spelling of one file meets the same entry. A millisecond clock moves only
 * in Sleep, CreateProcess and WaitForProcess, running actions scheduled with At as it passes them.
 * Calls the logic makes are appended to `events`, and ExitProcess throws ProcessExit so a test
 * regains control after a fatal end.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "services/profile_reader.h"

namespace tarvolin::testing {
namespace {

// 10 May 2006 14:03:07, taken as local time by the fake.
constexpr int64_t kEpochSeconds = 1147269787;

// Lower-cases byte by byte through unsigned char, because std::tolower is undefined for negative
// char values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Cuts at the last backslash, so "c:\\images\\x" gives "c:\\images" and "c:\\images" gives "c:"; a
// key with no backslash gives "".
std::string ParentKey(const std::string& key) {
  size_t slash = key.find_last_of('\\');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

}  // namespace

// A buffered append stream: bytes reach the fake file only on Flush/Close.
class FakeAppendFile : public AppendFile {
 public:
  // Writes append only to buffer_; the owning FakePlatform must outlive this stream, since Flush
  // writes through owner_.
  FakeAppendFile(FakePlatform* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  // Each "\n" becomes "\r\n", which is the separator the tests split log lines on.
  bool Write(const std::string& text) override {
    if (closed_) return false;
    for (char c : text) {
      if (c == '\n') buffer_ += '\r';
      buffer_ += c;
    }
    return true;
  }
  bool Flush() override {
    if (closed_) return false;
    // Reaches the private files_ map through the friend declaration; the key was fixed at open
    // time, so a later change of the current folder does not redirect the bytes.
    owner_->files_[key_] += buffer_;
    buffer_.clear();
    return true;
  }
  void Close() override {
    if (closed_) return;
    Flush();
    closed_ = true;
  }
  // Closing here flushes what is left, so a stream dropped without Close still lands in the file.
  ~FakeAppendFile() override { Close(); }

 private:
  FakePlatform* owner_;
  std::string key_;
  std::string buffer_;
  bool closed_ = false;
};

FakePlatform::FakePlatform() {
  AddFolder("C:\\windows\\temp");
  AddFolder("C:\\windows\\system32");
  strings_[57344] = "Tarvolin";
}

FakePlatform::~FakePlatform() = default;

// Example with cwd "C:\\": "\\x" becomes "C:\\x", "a\\..\\b" becomes "c:\\b", and an empty path
// becomes the root "c:\\".
std::string FakePlatform::Key(const std::string& path) const {
  std::string full = path;
  std::replace(full.begin(), full.end(), '/', '\\');
  // A second byte of ':' marks a drive path; anything else is resolved against cwd_.
  bool absolute = full.size() >= 2 && full[1] == ':';
  if (!absolute) {
    if (!full.empty() && full[0] == '\\') {
      // A leading backslash keeps only the current drive, taken as the first two bytes of cwd_.
      full = cwd_.substr(0, 2) + full;
    } else {
      std::string base = cwd_;
      if (!base.empty() && base.back() != '\\') base += '\\';
      full = base + full;
    }
  }
  // Resolve "." and ".." and collapse doubled backslashes.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('\\', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Keeping at least one part means ".." never removes the drive, so "C:\\..\\x" gives
      // "c:\\x".
      if (parts.size() > 1) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) key += (i ? "\\" : "") + parts[i];
  // A lone drive keeps its trailing backslash, so "C:" and "C:\\" share the key "c:\\".
  if (parts.size() == 1) key += "\\";  // the drive root
  return Lower(key);
}

void FakePlatform::AddFolder(const std::string& path) {
  // Walks upward through ParentKey, inserting every ancestor; a key of three bytes or fewer
  // ("c:\\" or "c:") is inserted and then ends the walk.
  for (std::string key = Key(path); !key.empty(); key = ParentKey(key)) {
    folders_.insert(key);
    if (key.size() <= 3) break;
  }
}

void FakePlatform::AddFile(const std::string& path, const std::string& contents) {
  std::string key = Key(path);
  files_[key] = contents;
  // Registers the parent chain so OpenAppend and SetCurrentDirectory find the file's folder.
  AddFolder(ParentKey(key));
}

void FakePlatform::RemoveFile(const std::string& path) { files_.erase(Key(path)); }

std::string FakePlatform::FileContents(const std::string& path) const {
  auto it = files_.find(Key(path));
  return it == files_.end() ? std::string() : it->second;
}

bool FakePlatform::HasFile(const std::string& path) const { return files_.count(Key(path)) != 0; }

std::string FakePlatform::RegistryPath(RegistryRoot root, const std::string& path) {
  static const char* const kNames[] = {"hkcr", "hklm", "hkcc", "hkcu", "hku"};
  // The table is indexed by RegistryRoot's numeric value, so its order must follow the enum's.
  std::string key = kNames[static_cast<int>(root)];
  if (!path.empty()) key += "\\" + Lower(path);
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

void FakePlatform::AddRegistryKey(RegistryRoot root, const std::string& path) {
  // operator[] creates an empty key with no values, which is enough for RegOpenKey to succeed.
  registry_[RegistryPath(root, path)];
}

void FakePlatform::SetRegistryValue(RegistryRoot root, const std::string& path,
                                    const std::string& name, uint32_t type,
                                    const std::string& bytes) {
  registry_[RegistryPath(root, path)].values[Lower(name)] = {type, bytes};
}

void FakePlatform::At(int64_t atMs, std::function<void()> action) {
  scheduled_.emplace(atMs, std::move(action));
}

void FakePlatform::AdvanceClock(int64_t ms) {
  int64_t target = nowMs_ + ms;
  // Takes actions earliest first and erases each before running it, so an action may schedule
  // another that still fires in this same advance if it falls before the target.
  while (!scheduled_.empty() && scheduled_.begin()->first <= target) {
    auto next = scheduled_.begin();
    // Sets the clock to the action's time while it runs, but never backwards when the scheduled
    // time is already past; with now 0, At(500) and AdvanceClock(1000), the action sees 500 and
    // the clock ends at 1000.
    nowMs_ = std::max(nowMs_, next->first);
    auto action = std::move(next->second);
    scheduled_.erase(next);
    action();
  }
  nowMs_ = target;
}

void FakePlatform::SetVersionResource(const std::string& file, VersionResource resource) {
  versions_[Key(file)] = std::move(resource);
}

const FakePlatform::VersionResource* FakePlatform::FindVersionResource(const std::string& file) const {
  std::vector<std::string> candidates;
  if (file.find_first_of("\\/:") != std::string::npos) {
    candidates.push_back(file);
  } else {
    // A bare name is tried in the module's folder ("c:\\tarvolin" by default), then relative to
    // cwd_ through Key, then the two Windows folders; the first hit wins.
    candidates = {ParentKey(Key(modulePath_)) + "\\" + file, file,
                  "C:\\windows\\system32\\" + file, "C:\\windows\\" + file};
  }
  for (const std::string& candidate : candidates) {
    auto it = versions_.find(Key(candidate));
    if (it != versions_.end()) return &it->second;
  }
  return nullptr;
}

std::vector<std::string> FakePlatform::BoxTexts() const {
  std::vector<std::string> texts;
  for (const Box& box : boxes_) texts.push_back(box.text);
  return texts;
}

// --- Platform ------------------------------------------------------------------

std::string FakePlatform::GetProfileString(const std::string& section, const std::string& key,
                                           const std::string& defaultValue, uint32_t bufferSize,
                                           const std::string& file) {
  auto it = files_.find(Key(file));
  // A missing file is read as empty contents rather than failing, leaving the outcome to
  // ReadProfileString.
  std::string_view contents = it == files_.end() ? std::string_view() : std::string_view(it->second);
  return ReadProfileString(contents, section, key, defaultValue, bufferSize);
}

bool FakePlatform::PathFileExists(const std::string& path) {
  // Records the probe before the empty check, so empty paths show up in probedPaths too.
  probedPaths.push_back(path);
  if (path.empty()) return false;
  std::string key = Key(path);
  return files_.count(key) != 0 || folders_.count(key) != 0;
}

bool FakePlatform::SetCurrentDirectory(const std::string& folder) {
  // The event is recorded even when the change fails; on success cwd_ keeps the caller's spelling,
  // trailing backslash included.
  events.push_back("cwd: " + folder);
  if (folder.empty() || folders_.count(Key(folder)) == 0) return false;
  cwd_ = folder;
  return true;
}

std::unique_ptr<AppendFile> FakePlatform::OpenAppend(const std::string& path) {
  std::string key = Key(path);
  // Fails when forced to, when the path names a folder, or when its parent folder is unknown.
  if (failAppendOpen_ || folders_.count(key) != 0 || folders_.count(ParentKey(key)) == 0) {
    return nullptr;
  }
  files_[key];  // created when missing
  return std::make_unique<FakeAppendFile>(this, key);
}

std::optional<std::string> FakePlatform::ReadFile(const std::string& path) {
  auto it = files_.find(Key(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::string FakePlatform::GetModuleFileName(uint32_t limit) {
  if (limit == 0) return "";
  // Returns at most limit - 1 bytes, leaving room for a terminator as a fixed buffer would.
  return modulePath_.substr(0, limit - 1);
}

std::optional<std::string> FakePlatform::GetEnvironmentVariable(const std::string& name) {
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

void FakePlatform::ExitProcess(int exitCode) {
  events.push_back("exit: " + std::to_string(exitCode));
  // Thrown rather than returning, which satisfies the [[noreturn]] declaration.
  throw ProcessExit{exitCode};
}

long FakePlatform::RegOpenKey(RegistryRoot root, const std::string& path, RegistryKey* key) {
  std::string full = RegistryPath(root, path);
  // A bare root name has no backslash and opens without being registered; deeper keys must exist
  // in registry_.
  bool isRoot = full.find('\\') == std::string::npos;
  if (!isRoot && registry_.count(full) == 0) return kErrorFileNotFound;
  *key = nextKey_++;
  openKeyPaths_[*key] = full;
  ++openKeys_;
  return kErrorSuccess;
}

long FakePlatform::RegQueryValue(RegistryKey key, const std::string& valueName, uint32_t* type,
                                 uint8_t* data, uint32_t* size) {
  auto open = openKeyPaths_.find(key);
  if (open == openKeyPaths_.end()) return 6;  // ERROR_INVALID_HANDLE
  auto& values = registry_[open->second].values;
  auto it = values.find(Lower(valueName));
  if (it == values.end()) return kErrorFileNotFound;
  *type = it->second.first;
  const std::string& bytes = it->second.second;
  uint32_t capacity = *size;
  *size = static_cast<uint32_t>(bytes.size());
  if (bytes.size() > capacity) return kErrorMoreData;
  std::memcpy(data, bytes.data(), bytes.size());
  return kErrorSuccess;
}

void FakePlatform::RegCloseKey(RegistryKey key) {
  if (openKeyPaths_.erase(key) != 0) --openKeys_;
}

ProcessStart FakePlatform::CreateProcess(const std::string& commandLine, int showWindow) {
  events.push_back("start: " + commandLine);
  // Recorded with the current folder before the behaviour is looked up, so failed starts appear in
  // Started() too.
  started_.push_back({commandLine, showWindow, cwd_});
  ChildBehaviour behaviour;
  auto exact = children_.find(commandLine);
  if (exact != children_.end()) {
    behaviour = exact->second;
  } else {
    // Falls back to the text before the first space, so "setup.exe /s" uses a behaviour set for
    // "setup.exe"; with no match the default behaviour starts and exits with 0.
    std::string program = commandLine.substr(0, commandLine.find(' '));
    auto byProgram = children_.find(program);
    if (byProgram != children_.end()) behaviour = byProgram->second;
  }
  // The clock moves by the start time even when the start then fails.
  AdvanceClock(behaviour.startMilliseconds);
  ProcessStart result;
  if (behaviour.failsToStart) {
    result.error = behaviour.startError;
    return result;
  }
  result.started = true;
  result.process = nextProcess_++;
  processes_[result.process] = behaviour;
  ++openProcesses_;
  return result;
}

void FakePlatform::WaitForProcess(ProcessHandle process) {
  auto it = processes_.find(process);
  // Unknown or closed handles return without an event or clock movement.
  if (it == processes_.end()) return;
  events.push_back("wait");
  // onRun fires before the run time passes, so its side effects are visible at the start time.
  if (it->second.onRun) it->second.onRun();
  AdvanceClock(it->second.runMilliseconds);
}

uint32_t FakePlatform::GetExitCodeProcess(ProcessHandle process) {
  auto it = processes_.find(process);
  return it == processes_.end() ? 0 : it->second.exitCode;
}

void FakePlatform::CloseProcess(ProcessHandle process) {
  if (processes_.erase(process) != 0) --openProcesses_;
}

void FakePlatform::Sleep(uint32_t milliseconds) {
  events.push_back("sleep: " + std::to_string(milliseconds));
  totalSleptMs_ += milliseconds;
  AdvanceClock(milliseconds);
}

// Whole seconds only: nowMs_ of 2500 adds 2 to the epoch, and SystemTimeMilliseconds then gives
// 500.
int64_t FakePlatform::CurrentTimeSeconds() { return kEpochSeconds + nowMs_ / 1000; }

bool FakePlatform::LocalTime(int64_t seconds, std::tm* out) {
  if (failLocalTime_) return false;
  time_t value = static_cast<time_t>(seconds);
  // gmtime_r applies no zone offset, so the fake's local time does not depend on the host's time
  // zone.
  return gmtime_r(&value, out) != nullptr;
}

int FakePlatform::SystemTimeMilliseconds() { return static_cast<int>(nowMs_ % 1000); }

// A version block is our own serialisation: entries of
// [u32 path length][path][u32 value length][value bytes].
std::string FakePlatform::SerializeVersion(const VersionResource& resource) const {
  std::string blob;
  auto put = [&blob](const std::string& bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    // Length prefixes are the host's in-memory bytes of a uint32_t, which VerQueryValue reads back
    // with memcpy on the same host.
    blob.append(reinterpret_cast<const char*>(&n), sizeof n);
    blob += bytes;
  };
  if (!resource.translations.empty()) {
    std::string table;
    for (auto [language, codePage] : resource.translations) {
      table.append(reinterpret_cast<const char*>(&language), 2);
      table.append(reinterpret_cast<const char*>(&codePage), 2);
    }
    put("\\VarFileInfo\\Translation");
    put(table);
  }
  for (const auto& [path, value] : resource.strings) {
    put(path);
    // Each string value carries a terminating NUL inside its length, so "1.0" is stored with
    // length 4.
    put(value + std::string(1, '\0'));
  }
  return blob;
}

uint32_t FakePlatform::GetFileVersionInfoSize(const std::string& file) {
  const VersionResource* resource = FindVersionResource(file);
  if (resource == nullptr) return 0;
  return static_cast<uint32_t>(SerializeVersion(*resource).size());
}

bool FakePlatform::GetFileVersionInfo(const std::string& file, uint32_t size, void* data) {
  const VersionResource* resource = FindVersionResource(file);
  if (resource == nullptr) return false;
  std::string blob = SerializeVersion(*resource);
  if (blob.size() > size) return false;
  std::memcpy(data, blob.data(), blob.size());
  // Remembers the buffer address and blob size so VerQueryValue parses only blocks filled here.
  filledBlocks_[data] = blob.size();
  return true;
}

bool FakePlatform::VerQueryValue(const void* block, const std::string& subBlock,
                                 const void** value, uint32_t* length) {
  auto filled = filledBlocks_.find(block);
  if (filled == filledBlocks_.end()) return false;
  const char* bytes = static_cast<const char*>(block);
  size_t at = 0, size = filled->second;
  while (at + 4 <= size) {
    uint32_t n, m;
    std::memcpy(&n, bytes + at, 4);
    std::string path(bytes + at + 4, n);
    at += 4 + n;
    std::memcpy(&m, bytes + at, 4);
    const char* data = bytes + at + 4;
    at += 4 + m;
    // Sub-block paths match ignoring case; the value returned points into the caller's block, not
    // into fake storage.
    if (Lower(path) == Lower(subBlock)) {
      *value = data;
      *length = m;
      return true;
    }
  }
  return false;
}

std::string FakePlatform::LoadResourceString(uint32_t id) {
  auto it = strings_.find(id);
  return it == strings_.end() ? std::string() : it->second;
}

int FakePlatform::MessageBox(const std::string& text, const std::string& title, uint32_t type) {
  events.push_back("box: " + text);
  boxes_.push_back({text, title, type});
  // Every box is answered as if OK were pressed, so the logic never waits for a user.
  return 1;  // IDOK
}

int FakePlatform::DialogBox(uint32_t templateId) {
  events.push_back("dialog: " + std::to_string(templateId));
  return 1;  // IDOK
}

}  // namespace tarvolin::testing
