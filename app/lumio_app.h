// The application object: start-up, message hooks and idle work.
#pragma once

#include "platform/framework/framework.h"

class CLumioApp : public CWinApp {
 public:
  CLumioApp();
  ~CLumioApp() override = default;
  BOOL InitInstance() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnIdle(LONG count) override;
  BOOL OnCmdMsg(UINT id) override;
  void ShowAboutDialog();
};

extern CLumioApp theApp;
