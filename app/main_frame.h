// The main frame window with its dialog bar (status line and progress bar).
#pragma once

#include "platform/framework/framework.h"

class CNavBar : public CDialogBar {
 public:
  ~CNavBar() override = default;
  void DoDataExchange(void* dx) override;

  CProgressCtrl m_ctlProgress;
  CString m_strStatus;
};

class CMainFrame : public CFrameWnd {
  DECLARE_DYNCREATE(CMainFrame)

 public:
  CMainFrame() = default;
  ~CMainFrame() override = default;

  BOOL PreCreateWindow(CREATESTRUCT& cs) override;
  int OnCreate(LPCREATESTRUCT cs) override;
  void OnGetMinMaxInfo(MINMAXINFO* info) override;
  BOOL OnCmdMsg(UINT id) override;

  CNavBar m_wndMyDialogBar;
  CStatusBar m_wndStatusBar;  // declared, never created: the frame has no status bar
};

// The frame's small icon, loaded by PreCreateWindow.
extern HICON g_hFrameIcon;
