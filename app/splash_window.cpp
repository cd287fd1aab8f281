#include "app/splash_window.h"


BOOL CSplashWindow::c_bShowSplashWnd = FALSE;
CSplashWindow* CSplashWindow::c_pSplashWnd = nullptr;

CSplashWindow::~CSplashWindow() {
  if (c_pSplashWnd == this) c_pSplashWnd = nullptr;
  m_bitmap = nullptr;
}

void CSplashWindow::EnableSplashScreen(BOOL enable) { c_bShowSplashWnd = enable; }

void CSplashWindow::ShowSplashScreen(CWnd* parent) {
  if (!c_bShowSplashWnd || c_pSplashWnd) return;
  c_pSplashWnd = new CSplashWindow;
  if (!c_pSplashWnd->Create(parent)) delete c_pSplashWnd;
  else c_pSplashWnd->UpdateWindow();
}

BOOL CSplashWindow::PreTranslateAppMessage(MSG* msg) {
  if (!c_pSplashWnd) return FALSE;
  switch (msg->message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_NCMBUTTONDOWN:
      c_pSplashWnd->HideSplashScreen();
      return TRUE;
    default:
      return FALSE;
  }
}

// The picture is not among this build's resources, so the window is never made.
BOOL CSplashWindow::Create(CWnd* parent) {
  m_bitmap = nullptr;
  return FALSE;
}

void CSplashWindow::HideSplashScreen() {
  ShowWindow(SW_HIDE);
  if (CFrameWnd* main = AfxGetMainWnd()) main->UpdateWindow();
  PostNcDestroy();
}
