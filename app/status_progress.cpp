// Status line, progress bar and the communication-error exit.
#include "app/lumio_view.h"
#include "app/main_frame.h"

void StepHook() {}

namespace {
// Null when the view has no parent frame; every caller then skips the bar.
CNavBar* NavBar(const CWnd* view) {
  auto* frame = static_cast<CMainFrame*>(view->GetParentFrame());
  return frame ? &frame->m_wndMyDialogBar : nullptr;
}
}  // namespace

void CLumioView::SetStatusText(CString text) {
  if (CNavBar* bar = NavBar(this)) bar->SetDlgItemText(IDC_STATUS_TEXT, text);
}

void CLumioView::SetProgressRange(int n) {
  // When g_bNoProgress is 1, every progress call returns at once.
  if (g_bNoProgress == 1) return;
  // Stored even when there is no bar; StepProgress compares the bar's position with it.
  g_progressEnd = n;
  CNavBar* bar = NavBar(this);
  if (!bar) return;
  bar->m_ctlProgress.SetRange(0, static_cast<short>(n));
  bar->m_ctlProgress.SetStep(1);
  bar->m_ctlProgress.SetPos(0);
  bar->m_ctlProgress.SetRedraw(TRUE);
}

BOOL CLumioView::StepProgress() {
  if (g_bNoProgress == 1) return FALSE;
  CNavBar* bar = NavBar(this);
  if (!bar) return TRUE;  // no bar to fill: a step-until-full loop must still end
  // With a range of 3, steps move the position 0, 1, 2, 3 and return FALSE; the next call finds 3
  // and returns TRUE.
  if (bar->m_ctlProgress.GetPos() >= g_progressEnd) return TRUE;
  bar->m_ctlProgress.StepIt();
  return FALSE;
}

void CLumioView::ResetProgress() {
  if (g_bNoProgress == 1) return;
  if (CNavBar* bar = NavBar(this)) bar->m_ctlProgress.SetPos(0);
}

int CLumioView::EndSendReporting() {
  const int verdict = EndSend();
  // A nonzero verdict is shown as a checksum error and still returned unchanged.
  if (verdict != 0) MessageBox("Checksum Error", "Corvane", MB_OK);
  return verdict;
}

int CLumioView::VerifyReceiveReporting() {
  const int verdict = VerifyReceiveChecksum();
  if (verdict != 0) MessageBox("Checksum Error", "Corvane", MB_OK);
  return verdict;
}

void CLumioView::OnCommunicationError() {
  MessageBox("Communication error", "Corvane", MB_OK);
  // Clears the error flag, progress and busy state before the process ends.
  g_bCommError = 0;
  ResetProgress();
  m_bBusy = 0;
  AfxEndProcess(0);
}
