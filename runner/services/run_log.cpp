/*
 * Implements the run log declared in run_log.h. OpenLog picks a folder and opens the global
 * LogStream, UpdateLogTime refreshes the shared stamp g_logTime, and WriteLog writes a line break,
 * that stamp and the text, then flushes them as one append. LogStream collects writes in pending_,
 * turning each LF into CR LF. A failed append sets failed_, which silences Write and Flush until
 * the next Open.
 */
#include "services/run_log.h"

#include <cstdio>
#include <ctime>

namespace tarvolin {

void LogStream::Close() {
  if (file_ == nullptr) return;
  Flush();
  file_.reset();
  pending_.clear();
}

// Close comes first so the old file's pending text is flushed before the switch, and failed_ is
// reset so the new file starts writable.
bool LogStream::Open(const std::string& folder) {
  Close();
  failed_ = false;
  file_ = OpenOwnLogFile(folder);
  return file_ != nullptr;
}

void LogStream::Write(const std::string& text) {
  if (file_ == nullptr || failed_) return;
  for (char c : text) {
    if (c == '\n') pending_ += '\r';
    pending_ += c;
  }
}

void LogStream::Flush() {
  if (file_ == nullptr || failed_ || pending_.empty()) return;
  if (!file_->Append(pending_)) failed_ = true;
  pending_.clear();
}

// The setting wins only when it names a path that exists; "nofound" (the key is absent) and an
// empty value fall back to the default folder.
void OpenLog(const CString& logFileSetting) {
  CString folder = kDefaultLogFolder;
  if (logFileSetting != "nofound" && !logFileSetting.IsEmpty() &&
      CurrentPlatform().PathFileExists(logFileSetting)) {
    folder = logFileSetting;
  }
  g_logOpen = g_logFile.Open(folder);
  // Held back with the first line, so that the two reach the file together.
  if (g_logOpen) g_logFile.Write("\n");
}

CString FormatLogStamp(const std::tm* localTime, int milliseconds) {
  CString stamp;
  char buffer[128];
  // strftime returns 0 when the text does not fit; then, as with a null time, the stamp is only
  // the milliseconds padded to three places, e.g. 5 gives "  5 - ".
  if (localTime != nullptr && std::strftime(buffer, sizeof buffer, "%x %H:%M:%S:", localTime) != 0) {
    stamp = buffer;
  }
  CString digits;
  digits.Format("%3s", IntToText(milliseconds).c_str());
  return stamp + digits + " - ";
}

void UpdateLogTime() {
  Platform& platform = CurrentPlatform();
  std::tm local{};
  bool converted = platform.LocalTime(platform.CurrentTimeSeconds(), &local);
  g_logTime = FormatLogStamp(converted ? &local : nullptr, platform.SystemTimeMilliseconds());
}

void WriteLog(CString text) {
  if (!g_logOpen) return;
  g_logFile.Write("\n");
  g_logFile.Write(g_logTime);
  g_logFile.Write(text);
  g_logFile.Flush();
}

void CloseLog() {
  g_logFile.Flush();
  g_logFile.Close();
}

}  // namespace tarvolin
