// A splash-screen window: a borderless picture that closes after a short time
// or at the first key or mouse press. The application wires in its hooks but
// never shows it.
#pragma once

#include "platform/framework/framework.h"

class CSplashWindow : public CWnd {
 public:
  ~CSplashWindow() override;
  static void EnableSplashScreen(BOOL enable);
  static void ShowSplashScreen(CWnd* parent = nullptr);
  // TRUE when the message closed the splash window (it is swallowed).
  static BOOL PreTranslateAppMessage(MSG* msg);

 protected:
  CSplashWindow() = default;
  BOOL Create(CWnd* parent);
  void HideSplashScreen();
  void PostNcDestroy() override { delete this; }
  int OnCreate(LPCREATESTRUCT cs) override;
  void OnPaint() override;
  void OnTimer(UINT_PTR id) override;

  CBitmap m_bitmap;
  static BOOL c_bShowSplashWnd;
  static CSplashWindow* c_pSplashWnd;
};
