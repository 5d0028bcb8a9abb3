// Whole runs on the fake platform. The input is Tarvolin.ini (and, after a
// line "#dta", the contents of the dta files); a few bytes at its end choose
// which files and registry entries exist, the value data and type, and the
// exit code every child returns at once. Waits run on the fake clock.
//
// Checked on every input: the run ends with 0 or -1; every log line starts
// with a well-formed stamp; no child starts for a command whose gate failed
// (judged here from the script and the fake's state, independently of the
// sequencer); no more children start than command lines are looked up; no
// wait lasts longer than its pause plus its time-out plus two seconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <optional>

#include "fake_platform.h"
#include "fuzz_check.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "services/app_framework.h"
#include "services/run_log.h"

using namespace tarvolin;
using testing::FakePlatform;

namespace {

// The input is split at the first "\n#dta\n": what comes before it is Tarvolin.ini, and what comes
// after it becomes the contents of every .dta file the input makes exist.
constexpr const char* kDtaSeparator = "\n#dta\n";
// The restart command line must be the last child of a run that returns 0 with reboot set to "1",
// and it must be started with kSwHide.
constexpr const char* kRestart = "shutdown -r -t 00";
// Work that a script may rightly ask for but that would stall the fuzzer
// (billions of command numbers, waits of years) is cut off here.
constexpr int kMaxProfileReads = 5000;
// Each Sleep call counts once, whatever its length, so a script that polls with many short waits
// is cut off as well.
constexpr int kMaxSleeps = 20000;

// Files the input can make exist, one bit each.
const char* const kFiles[] = {
    "C:\\Tarvolin\\setup.exe",       "C:\\Tarvolin\\tool.cmd",
    "C:\\windows\\notepad.exe",      "C:\\Tarvolin\\pkg.msi",
    "C:\\Logs\\",                    "C:\\Images\\DTA\\ABCDE123.dta",
    "C:\\Images\\APPABCDE\\setup.exe", "C:\\Temp\\flag.txt",
    "C:\\windows\\system32\\drivers\\example.sys", "C:\\Images\\DTA\\FGHIJ456.dta",
    "C:\\Images\\APPFGHIJ\\update.msi",
};
// Bit 11 of the files word lies just past the eleven kFiles bits (0 to 10); when it is set,
// Tarvolin.ini is never created.
constexpr int kScriptMissingBit = 11;
// Registry value data the input can choose from.
const std::string kValueData[] = {std::string("1.0\0", 4), "1.0", "", std::string("2.0\0\0", 5),
                                  std::string("\0", 1), "text"};

// Thrown from the watched calls once a cut-off is passed. The catch in LLVMFuzzerTestOneInput
// leaves the result empty, so the exit-code check is skipped, but the log and start checks still
// run.
struct RunCut {};

// How many runs were cut off, printed when the fuzz run ends.
struct CutReport {
  ~CutReport() {
    // Runs from the static destructor, so the totals are printed once, when the fuzzer process
    // ends.
    std::fprintf(stderr, "whole runs cut off: %llu of %llu\n", cut, runs);
  }
  unsigned long long runs = 0, cut = 0;
} g_cuts;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// A profile value counts as set unless it is empty or "nofound", the default that GatesPass reads
// with.
bool IsSetText(const std::string& text) { return !text.empty() && text != "nofound"; }

// Decimal conversion as the runtime library's atoi, saturated.
long long ToNumber(const std::string& text) {
  // For example, "  -12x" skips two blanks, notes the minus, reads 12 and stops at 'x', giving
  // -12.
  size_t i = 0;
  while (i < text.size() && IsWhite(text[i])) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long value = 0;
  // Reading stops one digit after the value passes INT_MAX, so the long long never overflows;
  // "99999999999" stops at 9999999999 and is then clamped to INT_MAX.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= INT_MAX; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  value = negative ? -value : value;
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value;
}

// The fake platform, watching the run through the calls it receives.
class WatchedPlatform : public FakePlatform {
 public:
  // --- What the run did ----------------------------------------------------
  struct Start {
    std::string commandLine;
    int showWindow;
    // Empty when no checkFile read in a "command " section came between the last command lookup
    // and this start.
    std::optional<bool> gatesPass;  // the verdict for the command being run
  };
  std::vector<Start> starts;
  // Counts reads of cmd_name and of any key that begins with Exe_File; each such read starts a new
  // command.
  int commandLookups = 0;
  bool reboot = false;
  std::string logPath;
  int profileReads = 0;
  int sleeps = 0;

  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& defaultValue, uint32_t bufferSize,
                               const std::string& file) override {
    // Only the sequencer's reads pass through here; GatesPass reads through the base class, so its
    // reads neither count nor end a wait.
    if (++profileReads > kMaxProfileReads) throw RunCut{};
    // Reads of waitFile and waitReg belong to the wait itself; any other read marks the wait as
    // over and checks how long it lasted.
    if (key != "waitFile" && key != "waitReg") EndWait();
    std::string value = FakePlatform::GetProfileString(section, key, defaultValue, bufferSize, file);
    if (key == "cmd_name" || key.rfind("Exe_File", 0) == 0) {
      ++commandLookups;
      // A new command drops the verdict and pause of the previous one, so a start without its own
      // checkFile read is seen as being outside a command.
      pendingVerdict_.reset();
      pauseSeconds_ = 0;
    } else if (key == "checkFile" && section.rfind("command ", 0) == 0) {
      // All four gates are judged here, against the fake's state at the moment the sequencer reads
      // checkFile.
      pendingVerdict_ = GatesPass(section, file);
    } else if (key == "wait") {
      long long seconds = IsSetText(value) ? ToNumber(value) : 0;
      // 4294967 seconds is the largest whole count whose milliseconds, 4294967000, fit in 32 bits;
      // a negative or unset wait counts as 0.
      pauseSeconds_ = seconds < 0 ? 0 : seconds > 4294967 ? 4294967 : seconds;
    } else if (key == "timeout" && section == "general") {
      long long seconds = ToNumber(value);
      // Only the general section sets the time-out; a negative value counts as 0, and there is no
      // upper clamp.
      timeoutSeconds_ = seconds < 0 ? 0 : seconds;
    } else if (key == "reboot" && section == "general") {
      reboot = value == "1";
    }
    return value;
  }

  std::unique_ptr<LogFile> OpenLogFile(const std::string& path, LogFileOpen how,
                                       LogOpenFailure* failure) override {
    // The path is kept so that the log can be read back from the fake after the run.
    logPath = path;
    return FakePlatform::OpenLogFile(path, how, failure);
  }

  ProcessStart CreateProcess(const std::string& commandLine, int showWindow) override {
    // The previous wait ends before this child is recorded, and the verdict is cleared after it,
    // so a second child in the same command gets no verdict.
    EndWait();
    starts.push_back({commandLine, showWindow, pendingVerdict_});
    pendingVerdict_.reset();
    ProcessStart started = FakePlatform::CreateProcess(commandLine, showWindow);
    // The wait is timed from just after the start and runs until the next read that ends it.
    waitStartMs_ = NowMs();
    return started;
  }

  // Every child returns the fuzz-chosen exit code.
  uint32_t GetExitCodeProcess(ProcessHandle) override { return childExitCode; }

  void Sleep(uint32_t milliseconds) override {
    if (++sleeps > kMaxSleeps) throw RunCut{};
    FakePlatform::Sleep(milliseconds);
  }

  [[noreturn]] void ExitProcess(int exitCode) override {
    // The wait is checked first, because the base call does not return.
    EndWait();
    FakePlatform::ExitProcess(exitCode);
  }

  // The time after a child up to the next command: the launcher's short
  // pause, then the waits. Ends at the next read other than the waits' own.
  void EndWait() {
    if (!waitStartMs_) return;
    int64_t lasted = NowMs() - *waitStartMs_;
    // For example, wait=5 and timeout=10 give (5 + 10 + 2) * 1000 = 17000 ms.
    int64_t limit = (pauseSeconds_ + timeoutSeconds_ + 2) * 1000;
    FUZZ_CHECK(lasted <= limit, "a wait lasted " + std::to_string(lasted) + " ms, more than " +
                                    std::to_string(limit) + " ms");
    waitStartMs_.reset();
  }

  uint32_t childExitCode = 0;

 private:
  // The four gates of a command, judged from the script and the fake's
  // present state with the rules as written.
  bool GatesPass(const std::string& section, const std::string& file) {
    auto read = [&](const char* key) {
      // The reads use a 300-byte buffer and "nofound" as the default, so an absent key leaves its
      // gate open.
      return FakePlatform::GetProfileString(section, key, "nofound", 300, file);
    };
    // The file gates use the environment-expanded path; the registry gates use the reference as
    // written.
    std::string checkFile = Expand(read("checkFile"));
    if (IsSetText(checkFile) && !PathFileExists(checkFile)) return false;
    std::string checkNoFile = Expand(read("checkNoFile"));
    if (IsSetText(checkNoFile) && PathFileExists(checkNoFile)) return false;
    std::string checkReg = read("checkReg");
    if (IsSetText(checkReg) && !RegistryHolds(checkReg)) return false;
    std::string checkNoReg = read("checkNoReg");
    if (IsSetText(checkNoReg) && RegistryHolds(checkNoReg)) return false;
    return true;
  }

  // Text before the first '%' is dropped. "x%TEMP%\a" becomes "C:\Temp\a", and a lone '%' keeps
  // only what follows it.
  std::string Expand(const std::string& text) {
    size_t first = text.find('%');
    if (first == std::string::npos) return text;
    size_t second = text.find('%', first + 1);
    if (second == std::string::npos) return text.substr(first + 1);
    std::string name = text.substr(first + 1, second - first - 1);
    std::optional<std::string> value;
    if (!name.empty()) value = FakePlatform::GetEnvironmentVariable(name);
    return value.value_or("") + text.substr(second + 1);
  }

  // For example, "HKEY_LOCAL_MACHINE\SOFTWARE\Example, Version, 1.0" opens SOFTWARE\Example,
  // queries Version and holds when the data is text whose part before its first NUL is "1.0".
  bool RegistryHolds(const std::string& reference) {
    auto trimLeft = [](std::string text) {
      size_t first = 0;
      while (first < text.size() && IsWhite(text[first])) ++first;
      return text.substr(first);
    };
    size_t comma = reference.find(',');
    std::string keyPart = reference.substr(0, comma);
    std::string rest = comma == std::string::npos ? "" : trimLeft(reference.substr(comma + 1));
    size_t backslash = keyPart.find('\\');
    if (backslash == std::string::npos) return false;
    static const std::pair<const char*, RegistryRoot> kRoots[] = {
        {"HKEY_CLASSES_ROOT", RegistryRoot::ClassesRoot},
        {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine},
        {"HKEY_CURRENT_CONFIG", RegistryRoot::CurrentConfig},
        {"HKEY_CURRENT_USER", RegistryRoot::CurrentUser},
        {"HKEY_USERS", RegistryRoot::Users}};
    const RegistryRoot* root = nullptr;
    for (const auto& known : kRoots) {
      // The root must match the name before the first backslash exactly, with case counting.
      if (keyPart.compare(0, backslash, known.first) == 0 && backslash == strlen(known.first)) {
        root = &known.second;
      }
    }
    if (root == nullptr) return false;
    RegistryKey key;
    if (FakePlatform::RegOpenKey(*root, keyPart.substr(backslash + 1), &key) != kErrorSuccess) {
      return false;
    }
    bool holds = true;
    if (!rest.empty()) {
      size_t dataComma = rest.find(',');
      std::string name = rest.substr(0, dataComma);
      // Any failed query, including one whose data is larger than 1024 bytes, leaves bytes empty;
      // the result check then makes holds false.
      uint8_t buffer[1024];
      uint32_t type = 0, stored = sizeof buffer;
      long result = FakePlatform::RegQueryValue(key, name, &type, buffer, &stored);
      std::string bytes(reinterpret_cast<char*>(buffer), result == kErrorSuccess ? stored : 0);
      // Empty data counts as text, while REG_MULTI_SZ needs a double zero unless the data is the
      // single zero.
      bool text = bytes.empty() ||
                  ((type == kRegSz || type == kRegExpandSz) && bytes.back() == '\0') ||
                  (type == kRegMultiSz && bytes.back() == '\0' &&
                   (bytes.size() == 1 || bytes[bytes.size() - 2] == '\0'));
      holds = result == kErrorSuccess && text;
      if (holds && dataComma != std::string::npos) {
        holds = bytes.substr(0, bytes.find('\0')) == trimLeft(rest.substr(dataComma + 1));
      }
    }
    // The key is closed on every path that follows a successful open.
    FakePlatform::RegCloseKey(key);
    return holds;
  }

  std::optional<bool> pendingVerdict_;
  std::optional<int64_t> waitStartMs_;
  // Both values are seconds, and they make up the limit in EndWait.
  long long pauseSeconds_ = 0;
  long long timeoutSeconds_ = 0;
};

// Clears the program-wide log and the counters, so one input's run does not carry into the next in
// the same process.
void ResetProcessState() {
  g_logFile.Close();
  g_logOpen = false;
  g_logTime.clear();
  g_errorNumber.clear();
  g_warningNumber.clear();
  g_errorCount = 0;
  g_warningCount = 0;
  g_programFolder.clear();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "MM/DD/YY HH:MM:SS:mmm - " with the milliseconds right-aligned in three.
bool StartsWithStamp(const std::string& line) {
  // A '0' needs a digit, a '_' a digit or a blank, and any other character itself; for example,
  // "01/02/03 04:05:06: 12 - " passes.
  static const char kShape[] = "00/00/00 00:00:00:__0 - ";
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    char want = kShape[i], got = line[i];
    if (want == '0' && !IsDigit(got)) return false;
    if (want == '_' && !IsDigit(got) && got != ' ') return false;
    if (want != '0' && want != '_' && got != want) return false;
  }
  return true;
}

void CheckLog(const std::string& contents) {
  // An empty log, because none was opened or nothing was written, is accepted.
  if (contents.empty()) return;
  FUZZ_CHECK(contents.rfind("\r\n", 0) == 0, "the log does not begin with its line break");
  // Each entry is "\r\n" followed by its stamped line, so every line is found from the break
  // before it.
  size_t at = 2;
  while (at < contents.size()) {
    FUZZ_CHECK(contents.compare(at, 2, "\r\n") == 0, "a log entry without its line break");
    size_t next = contents.find("\r\n", at + 2);
    std::string line = contents.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                          : next - at - 2);
    FUZZ_CHECK(StartsWithStamp(line), "log line without a well-formed stamp: " + line);
    if (next == std::string::npos) break;
    at = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // FuzzedDataProvider takes integrals from the end of the data, which leaves the front as the
  // script text.
  const uint32_t exitCode = input.ConsumeIntegral<uint32_t>();
  const uint16_t files = input.ConsumeIntegral<uint16_t>();
  const uint8_t registry = input.ConsumeIntegral<uint8_t>();
  const uint8_t valueType = input.ConsumeIntegralInRange<uint8_t>(0, 8);
  // A reference into the static array, which stays valid for the whole run.
  const std::string& valueData =
      kValueData[input.ConsumeIntegralInRange<size_t>(0, std::size(kValueData) - 1)];
  const std::string text = input.ConsumeRemainingBytesAsString();
  size_t split = text.find(kDtaSeparator);
  const std::string script = text.substr(0, split);
  const std::string dta = split == std::string::npos
                              ? std::string("[App]\nDescription=app\nExe_File1=setup.exe\n")
                              : text.substr(split + strlen(kDtaSeparator));

  ResetProcessState();
  WatchedPlatform fake;
  InstallPlatform(&fake);
  fake.childExitCode = exitCode;
  fake.AddFolder("C:\\Tarvolin");
  fake.AddFolder("C:\\Temp");
  fake.SetEnv("SystemRoot", "C:\\windows");
  fake.SetEnv("TEMP", "C:\\Temp");
  // A cleared bit 11 means the script exists; for kFiles a set bit means the file exists.
  if (!(files & (1u << kScriptMissingBit))) fake.AddFile("C:\\Tarvolin\\Tarvolin.ini", script);
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    if (!(files & (1u << i))) continue;
    std::string path = kFiles[i];
    // Entries that end in a backslash become folders.
    if (path.back() == '\\') {
      fake.AddFolder(path);
    } else {
      // Only .dta files get the dta text; every other file is empty.
      fake.AddFile(path, path.size() > 4 && path.compare(path.size() - 4, 4, ".dta") == 0 ? dta : "");
    }
  }
  // Bit 1 makes the key alone, and bit 2 puts the Version value under it with the chosen type and
  // data.
  if (registry & 1) fake.AddRegistryKey(RegistryRoot::LocalMachine, "SOFTWARE\\Example");
  if (registry & 2) {
    fake.SetRegistryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Example", "Version", valueType,
                          valueData);
  }
  if (registry & 4) {
    // Bit 8 names the value "Name " with its trailing blank instead of the default empty name, and
    // bit 16 forces REG_SZ.
    fake.SetRegistryValue(RegistryRoot::CurrentUser, "Software\\Vendor", registry & 8 ? "Name " : "",
                          registry & 16 ? kRegSz : valueType, valueData);
  }

  std::optional<int> result;
  try {
    result = AfxWinMain();
  } catch (const testing::ProcessExit& exit) {
    result = exit.code;
  } catch (const RunCut&) {
    ++g_cuts.cut;
  }
  ++g_cuts.runs;
  // The log is closed before it is read, and the last wait is checked, before the platform is
  // removed and the fake leaves scope.
  g_logFile.Close();
  fake.EndWait();
  InstallPlatform(nullptr);

  const std::string log = fake.logPath.empty() ? std::string() : fake.FileContents(fake.logPath);
  if (std::getenv("TARVOLIN_FUZZ_SHOW") != nullptr) {
    // Replaying one input: what the run did.
    std::fprintf(stderr, "exit: %s\nlog %s:%s\n", result ? std::to_string(*result).c_str() : "cut",
                 fake.logPath.c_str(), log.c_str());
    for (const auto& start : fake.starts) std::fprintf(stderr, "started: %s\n", start.commandLine.c_str());
  }
  // Checked only for runs that were not cut.
  if (result) FUZZ_CHECK(*result == 0 || *result == -1, "exit code " + std::to_string(*result));
  CheckLog(log);

  std::vector<WatchedPlatform::Start> commands = fake.starts;
  // An empty result compares unequal to 0, so the restart is required only from runs that finished
  // with 0.
  if (result == 0 && fake.reboot) {
    FUZZ_CHECK(!commands.empty() && commands.back().commandLine == kRestart &&
                   commands.back().showWindow == kSwHide,
               "the restart is not the last start");
    commands.pop_back();
  }
  for (const auto& start : commands) {
    FUZZ_CHECK(start.gatesPass.has_value(), "a child started outside a command: " + start.commandLine);
    FUZZ_CHECK(*start.gatesPass, "a child started although a gate failed: " + start.commandLine);
  }
  // Each start must belong to a distinct lookup, because the start clears the verdict that the
  // lookup opened.
  FUZZ_CHECK(commands.size() <= static_cast<size_t>(fake.commandLookups),
             std::to_string(commands.size()) + " children for " +
                 std::to_string(fake.commandLookups) + " command lookups");
  ResetProcessState();
  return 0;
}
