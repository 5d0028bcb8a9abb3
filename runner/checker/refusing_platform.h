// The operations a checker's platform never carries out: it starts no
// process, opens no log, sleeps not, shows no box and has no program file of
// its own. The checker's platforms derive from it and add the reads.
#pragma once

#include "services/platform.h"

namespace tarvolin::checker {

class RefusingPlatform : public Platform {
 public:
  std::unique_ptr<LogFile> OpenLogFile(const std::string&, LogFileOpen,
                                       LogOpenFailure*) override {
    return nullptr;
  }
  std::optional<std::string> FolderFinalPath(const std::string&) override { return std::nullopt; }
  std::string GetModuleFileName(uint32_t) override { return std::string(); }
  ProcessStart CreateProcess(const std::string&, int) override { return {false, 5, 0}; }
  void WaitForProcess(ProcessHandle) override {}
  uint32_t GetExitCodeProcess(ProcessHandle) override { return 0; }
  void CloseProcess(ProcessHandle) override {}
  void Sleep(uint32_t) override {}
  uint32_t GetFileVersionInfoSize(const std::string&) override { return 0; }
  bool GetFileVersionInfo(const std::string&, uint32_t, void*) override { return false; }
  bool VerQueryValue(const void*, const std::string&, const void**, uint32_t*) override {
    return false;
  }
  std::string LoadResourceString(uint32_t) override { return std::string(); }
  bool WindowStationVisible() override { return false; }
  std::optional<uint32_t> ProcessSessionId() override { return std::nullopt; }
  int MessageBox(const std::string&, const std::string&, uint32_t) override { return 1; }
  int DialogBox(uint32_t) override { return 2; }
};

}  // namespace tarvolin::checker
