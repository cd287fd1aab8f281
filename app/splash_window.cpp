// The splash window: bitmap 104 in a borderless window centred over its owner,
// gone after 750 ms or at the first key or mouse press.
#include "app/splash_window.h"

#include <cassert>

#include "app/resources.h"

// Starts FALSE, so ShowSplashScreen does nothing until EnableSplashScreen(TRUE) has been called.
BOOL CSplashWindow::c_bShowSplashWnd = FALSE;
// The live splash window or null; the static hooks reach the window only through it.
CSplashWindow* CSplashWindow::c_pSplashWnd = nullptr;

namespace {
constexpr UINT_PTR kSplashTimer = 1;
constexpr UINT kSplashMilliseconds = 750;
}  // namespace

CSplashWindow::~CSplashWindow() {
  // Only the one splash window is ever made, and only Create leaves it unrecorded.
  assert(c_pSplashWnd == this);
  c_pSplashWnd = nullptr;
  m_bitmap.DeleteObject();
}

void CSplashWindow::EnableSplashScreen(BOOL enable) { c_bShowSplashWnd = enable; }

void CSplashWindow::ShowSplashScreen(CWnd* parent) {
  // Returns when splash screens are disabled or one is already up, so at most one exists at a
  // time.
  if (!c_bShowSplashWnd || c_pSplashWnd) return;
  c_pSplashWnd = new CSplashWindow;
  // On failure the delete runs the destructor, which clears c_pSplashWnd again.
  if (!c_pSplashWnd->Create(parent))
    delete c_pSplashWnd;
  else
    c_pSplashWnd->UpdateWindow();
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
      // Any key or mouse press, in the client or the non-client area, closes the splash, and TRUE
      // tells the caller to drop the message.
      c_pSplashWnd->HideSplashScreen();
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL CSplashWindow::Create(CWnd* parent) {
  // The bitmap must load first because its size gives the window size.
  if (!m_bitmap.LoadBitmap(IDB_SPLASH)) return FALSE;
  BITMAP bm;
  m_bitmap.GetBitmap(&bm);
  return CreateEx(0, AfxRegisterWndClass(0, AfxLoadStandardCursor(IDC_ARROW)), nullptr, WS_POPUP | WS_VISIBLE, 0, 0,
                  static_cast<int>(bm.bmWidth), static_cast<int>(bm.bmHeight), parent ? parent->GetSafeHwnd() : nullptr,
                  nullptr);
}

int CSplashWindow::OnCreate(LPCREATESTRUCT cs) {
  if (CWnd::OnCreate(cs) == -1) return -1;
  // CenterWindow moves the window from 0,0, where Create placed it.
  CenterWindow();
  // After 750 ms OnTimer hides the splash; the same window id 1 is the only timer set.
  SetTimer(kSplashTimer, kSplashMilliseconds, nullptr);
  return 0;
}

void CSplashWindow::OnPaint() {
  CPaintDC dc(this);
  CDC dcImage;
  if (!dcImage.CreateCompatibleDC(&dc)) return;
  BITMAP bm;
  m_bitmap.GetBitmap(&bm);
  CBitmap* old = dcImage.SelectObject(&m_bitmap);
  dc.BitBlt(0, 0, static_cast<int>(bm.bmWidth), static_cast<int>(bm.bmHeight), &dcImage, 0, 0, SRCCOPY);
  // Puts the old bitmap back so m_bitmap is not left selected in a DC that is about to be
  // destroyed.
  dcImage.SelectObject(old);
}

void CSplashWindow::OnTimer(UINT_PTR) { HideSplashScreen(); }

void CSplashWindow::HideSplashScreen() {
  // After this call the object is gone, so the next line touches no member.
  DestroyWindow();  // deletes this
  // Repaints the main window where the splash covered it.
  if (CFrameWnd* main = AfxGetMainWnd()) main->UpdateWindow();
}
