// The runner's application class and its one instance.
#pragma once

#include "services/app_framework.h"

namespace tarvolin {

class CLumetApp : public CWinApp {
 public:
  CLumetApp() = default;
  ~CLumetApp() override = default;
  bool OnCmdMsg(UINT id) override;
  // The whole run; returns FALSE so that the framework ends the program.
  BOOL InitInstance() override;
  void OnAppAbout();
};

extern CLumetApp theApp;

}  // namespace tarvolin
