#include <cstdio>
#include <cstdlib>

#include "platform/framework/framework.h"

namespace {
FrameworkHost* g_host = nullptr;
}

void AfxSetHost(FrameworkHost* host) { g_host = host; }
FrameworkHost* AfxGetHost() { return g_host; }
const char* AfxGetAppName() { return "lumio"; }

void AfxEndProcess(int exitCode) {
  if (g_host) g_host->EndProcess(exitCode);
  std::fflush(nullptr);
  std::exit(exitCode);
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  s_ = out;
}

int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
  if (!caption) caption = AfxGetAppName();
  if (!g_host) return (type & MB_YESNO) ? IDNO : IDOK;
  return g_host->MessageBox(text ? text : "", caption, type);
}

void CProgressCtrl::SetRange(short lower, short upper) {
  lower_ = lower;
  upper_ = upper;
  Report();
}

int CProgressCtrl::SetPos(int pos) {
  int old = pos_;
  pos_ = pos;
  Report();
  return old;
}

int CProgressCtrl::StepIt() {
  int old = pos_;
  pos_ += step_;
  // The control wraps to its lower bound when a step passes the upper one.
  if (pos_ > upper_) pos_ = lower_ + (pos_ - upper_);
  Report();
  return old;
}

void CProgressCtrl::Report() {
  if (g_host) g_host->SetProgress(lower_, upper_, pos_);
}

void CDialogBar::SetDlgItemText(int id, const char* text) {
  std::string value = text ? text : "";
  bool found = false;
  for (auto& [key, t] : texts_) {
    if (key == id) {
      t = value;
      found = true;
    }
  }
  if (!found) texts_.emplace_back(id, value);
  if (g_host) g_host->SetControlText(id, value.c_str());
}

std::string CDialogBar::GetDlgItemText(int id) const {
  for (const auto& [key, t] : texts_)
    if (key == id) return t;
  return {};
}

void CHtmlView::Navigate2(const char* url, DWORD, const char*, const char*, const void*, DWORD) {
  if (g_host) g_host->Navigate(this, url ? url : "");
}

void CHtmlView::GoBack() {
  if (g_host) g_host->GoBack(this);
}

void CHtmlView::GoForward() {
  if (g_host) g_host->GoForward(this);
}

CFileDialog::CFileDialog(BOOL openFileDialog, const char* defaultExt, const char* fileName, DWORD flags,
                         const char* filter, CWnd*)
    : open_(openFileDialog != 0),
      defaultExt_(defaultExt ? defaultExt : ""),
      fileName_(fileName ? fileName : ""),
      flags_(flags),
      filter_(filter ? filter : "") {}

int CFileDialog::DoModal() {
  if (!g_host) return IDCANCEL;
  std::string path;
  if (!g_host->FileDialog(open_, defaultExt_.c_str(), fileName_.c_str(), flags_, filter_.c_str(), &path))
    return IDCANCEL;
  path_ = path;
  return IDOK;
}
