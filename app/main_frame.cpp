// The main frame: a fixed 800 x 600 window without menu or maximize box,
// with the dialog bar that carries Back, Forward, Home, the status line and
// the progress bar.
#include "app/main_frame.h"

#include "app/lumio_view.h"
#include "app/resources.h"

// PreCreateWindow fixes the frame's size, drops its menu and maximize box and loads the icon into
// g_hFrameIcon; OnCreate runs after it, builds the dialog bar, sets that icon and puts the
// progress control inside the bar. OnGetMinMaxInfo pins both tracking sizes to the same constants,
// so dragging cannot resize the window, and OnCmdMsg sends the bar's toggle command to OnBarCheck.
IMPLEMENT_DYNCREATE(CMainFrame)

HICON g_hFrameIcon = nullptr;

namespace {
constexpr int kFrameWidth = 800;
constexpr int kFrameHeight = 600;
constexpr UINT kNavBarStyle = CBRS_ALIGN_BOTTOM | CBRS_BORDER_TOP | CBRS_FLYBY | CBRS_TOOLTIPS | CBRS_HIDE_INPLACE;
constexpr RECT kProgressRect = {460, 12, 780, 35};
constexpr UINT kProgressId = 1;
}  // namespace

// Takes the status static's current text into m_strStatus after the base exchange.
void CNavBar::DoDataExchange(void* dx) {
  CDialogBar::DoDataExchange(dx);
  m_strStatus = GetDlgItemText(IDC_STATUS_TEXT);
}

BOOL CMainFrame::PreCreateWindow(CREATESTRUCT& cs) {
  if (!CFrameWnd::PreCreateWindow(cs)) return FALSE;
  cs.cx = kFrameWidth;
  cs.cy = kFrameHeight;
  cs.hMenu = nullptr;
  cs.style &= ~WS_MAXIMIZEBOX;
  g_hFrameIcon = AfxLoadIcon(IDI_FRAME);
  SetTitle("Halvern");
  return TRUE;
}

int CMainFrame::OnCreate(LPCREATESTRUCT cs) {
  if (CFrameWnd::OnCreate(cs) == -1) return -1;
  if (!m_wndMyDialogBar.Create(this, IDD_NAVBAR, kNavBarStyle, ID_VIEW_NAVBAR)) {
    AfxTrace("Failed to create dialog bar m_wndMyDialogBar\n");
    return -1;
  }
  // g_hFrameIcon was loaded by PreCreateWindow, which runs first; FALSE sets it as the small icon.
  SetIcon(g_hFrameIcon, FALSE);
  m_wndMyDialogBar.m_ctlProgress.Create(WS_CHILD | WS_VISIBLE | PBS_SMOOTH, kProgressRect, &m_wndMyDialogBar,
                                        kProgressId);
  return 0;
}

void CMainFrame::OnGetMinMaxInfo(MINMAXINFO* info) {
  info->ptMinTrackSize = {kFrameWidth, kFrameHeight};
  info->ptMaxTrackSize = {kFrameWidth, kFrameHeight};
  CFrameWnd::OnGetMinMaxInfo(info);
}

BOOL CMainFrame::OnCmdMsg(UINT id) {
  if (id == ID_VIEW_NAVBAR) {
    OnBarCheck(id);
    return TRUE;
  }
  return CFrameWnd::OnCmdMsg(id);
}
