// The runner's application class and its one instance.
#pragma once

#include "services/app_framework.h"

namespace tarvolin {

class CLumetApp : public CWinApp {
 public:
  CLumetApp() = default;
  ~CLumetApp() override = default;
  // The whole run; returns FALSE so that the framework ends the program.
  BOOL InitInstance() override;
  // The About command: shows the About box modally.
  void OnAppAbout();

 protected:
  // One entry: the About command, handled by OnAppAbout.
  const MessageMap* GetMessageMap() const override;
};

extern CLumetApp theApp;

}  // namespace tarvolin
