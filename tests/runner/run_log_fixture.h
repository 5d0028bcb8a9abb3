// A fixture for tests that look at what a run writes to its log: the fake
// platform installed, the program folder set, fresh issue counters and the
// log open at its default path; the lines read back with their stamps.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "services/run_log.h"

namespace tarvolin::testing {

class RunLogFixture : public ::testing::Test {
 protected:
  RunLogFixture() : fake(sys_.fake) {
    g_programFolder = "C:\\Tarvolin";
    g_errorCount = 0;
    g_warningCount = 0;
    g_errorNumber.clear();
    g_warningNumber.clear();
    fake.AddFolder(g_programFolder);
    fake.SetCurrentDirectory(g_programFolder);
    OpenLog("nofound");
    fake.events.clear();
  }
  ~RunLogFixture() override {
    CloseLog();
    g_logOpen = false;
  }

  struct LogLine {
    std::string stamp;  // "MM/DD/YY HH:MM:SS:mmm - "
    std::string text;
  };

  // The entries written so far, in order.
  std::vector<LogLine> Log() const {
    std::string contents = fake.FileContents(kDefaultLogPath);
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start <= contents.size()) {
      size_t end = contents.find("\r\n", start);
      if (end == std::string::npos) end = contents.size();
      std::string line = contents.substr(start, end - start);
      start = end + 2;
      if (line.empty()) continue;
      size_t split = line.find(" - ");
      if (split == std::string::npos) {
        lines.push_back({"", line});
      } else {
        lines.push_back({line.substr(0, split + 3), line.substr(split + 3)});
      }
    }
    return lines;
  }

  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const LogLine& line : Log()) texts.push_back(line.text);
    return texts;
  }

  static std::string ErrorLine(int number) {
    return std::string(25, ' ') + std::to_string(number) + " error";
  }

  ScopedFakePlatform sys_;
  FakePlatform& fake;
};

}  // namespace tarvolin::testing
