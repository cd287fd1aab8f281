// The main frame window with its dialog bar (status line and progress bar).
#pragma once

#include "platform/framework/framework.h"

class CNavBar : public CDialogBar {
 public:
  CProgressCtrl m_ctlProgress;
  CString m_strStatus;
};

class CMainFrame : public CFrameWnd {
 public:
  CMainFrame() = default;
  ~CMainFrame() override = default;

  CNavBar m_wndMyDialogBar;
};
