#include "services/run_log.h"

#include <cstdio>
#include <ctime>

namespace tarvolin {

void LogStream::Close() {
  if (file_ == nullptr) return;
  file_->Close();
  file_.reset();
}

bool LogStream::Open(const std::string& path) {
  Close();
  failed_ = false;
  file_ = CurrentPlatform().OpenAppend(path);
  return file_ != nullptr;
}

void LogStream::Write(const std::string& text) {
  if (file_ == nullptr || failed_) return;
  if (!file_->Write(text)) failed_ = true;
}

void LogStream::Flush() {
  if (file_ == nullptr || failed_) return;
  if (!file_->Flush()) failed_ = true;
}

void OpenLog(const CString& logFileSetting) {
  CString path = kDefaultLogPath;
  if (logFileSetting != "nofound" && !logFileSetting.IsEmpty() &&
      CurrentPlatform().PathFileExists(logFileSetting)) {
    path = logFileSetting + "\\Tarvolin.log";
  }
  g_logOpen = g_logFile.Open(path);
  if (g_logOpen) g_logFile.Write("\n");
}

CString FormatLogStamp(const std::tm* localTime, int milliseconds) {
  CString stamp;
  char buffer[128];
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
