// The run log: one append-only text file of time-stamped lines.
//
// Every entry is written as a line break, the current stamp and the text,
// and flushed at once, so a run that is killed leaves every line so far in
// the file. The log is best effort: a log that cannot be opened or written
// never stops a run and is never reported.
#pragma once

#include <memory>

#include "services/cstring.h"
#include "services/own_log_file.h"
#include "services/platform.h"

namespace tarvolin {

// The log stream: constructed closed; closed again when destroyed, which is
// how the runtime library's exit processing closes it after a fatal error.
// Writes gather in memory as a text-mode stream would write them (each "\n"
// becomes CR LF) and reach the file with Flush as one append, so that a line
// of several writes lands whole even when other runs share the file.
class LogStream {
 public:
  LogStream() = default;
  ~LogStream() { Close(); }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Opens "<folder>\Tarvolin.log" for appending, refusing anything but a
  // plain file of our own at that name (see OpenOwnLogFile).
  bool Open(const std::string& folder);
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const std::string& text);
  void Flush();
  void Close();

 private:
  std::unique_ptr<LogFile> file_;
  std::string pending_;
  bool failed_ = false;
};

extern LogStream g_logFile;
extern bool g_logOpen;
extern CString g_logTime;

constexpr const char* kDefaultLogFolder = "c:\\windows\\temp";
constexpr const char* kDefaultLogPath = "c:\\windows\\temp\\Tarvolin.log";

// Opens the log in the folder named by the "logFile" setting (as read, so
// "nofound" when absent), or at the default path.
void OpenLog(const CString& logFileSetting);
// Replaces g_logTime with the stamp "MM/DD/YY HH:MM:SS:mmm - ".
void UpdateLogTime();
// Writes line break + g_logTime + text and flushes; nothing while closed.
void WriteLog(CString text);
void CloseLog();

// The stamp for a local time (null when it could not be converted) and a
// millisecond count, as UpdateLogTime builds it.
CString FormatLogStamp(const std::tm* localTime, int milliseconds);

}  // namespace tarvolin
