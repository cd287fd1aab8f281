// The application: start-up of the single-document window around the view.
#include "app/lumio_app.h"

#include "app/lumio_doc.h"
#include "app/lumio_view.h"
#include "app/main_frame.h"
#include "app/resources.h"
#include "app/splash_window.h"

// The one application object the framework starts from.
CLumioApp theApp;

namespace {
constexpr LONG kLastIdleCount = 1000;
}  // namespace

CLumioApp::CLumioApp() : CWinApp(nullptr) { AfxSetResources(&g_lumioResources); }

BOOL CLumioApp::InitInstance() {
  // The command line is parsed twice: first only for the splash flag, then for
  // ProcessShellCommand.
  CCommandLineInfo splashInfo;
  ParseCommandLine(splashInfo);
  CSplashWindow::EnableSplashScreen(splashInfo.m_bShowSplash);

  AfxEnableControlContainer();
  Enable3dControlsStatic();
  SetRegistryKey("Corvane");
  LoadStdProfileSettings(4);
  // The working directory at start-up. The view's start-up later claims dltvk.tvk in this folder.
  _getcwd(g_startDir, sizeof g_startDir);

  AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CLumioDoc), RUNTIME_CLASS(CMainFrame),
                                        RUNTIME_CLASS(CLumioView)));

  CCommandLineInfo cmdInfo;
  ParseCommandLine(cmdInfo);
  // When the shell command fails, the application does not start.
  if (!ProcessShellCommand(cmdInfo)) return FALSE;
  m_pMainWnd->ShowWindow(SW_SHOW);
  m_pMainWnd->UpdateWindow();
  return TRUE;
}

BOOL CLumioApp::PreTranslateMessage(MSG* msg) {
  if (CSplashWindow::PreTranslateAppMessage(msg)) return TRUE;
  return CWinApp::PreTranslateMessage(msg);
}

BOOL CLumioApp::OnIdle(LONG count) {
  BOOL more = CWinApp::OnIdle(count);
  // For counts 0 to 999 the result is TRUE, so the framework keeps calling OnIdle. Only at count
  // 1000 does the base class's answer decide whether idle work stops.
  return count == kLastIdleCount ? more : TRUE;
}

BOOL CLumioApp::OnCmdMsg(UINT id) {
  switch (id) {
    case ID_APP_ABOUT:
      ShowAboutDialog();
      return TRUE;
    case ID_FILE_NEW:
      OnFileNew();
      return TRUE;
    case ID_FILE_OPEN:
      OnFileOpen();
      return TRUE;
    default:
      return CWinApp::OnCmdMsg(id);
  }
}

// The About box: the application's name; no command of the program opens it.
void CLumioApp::ShowAboutDialog() { CWnd().MessageBox("Lumio", "About lumio", MB_OK); }
