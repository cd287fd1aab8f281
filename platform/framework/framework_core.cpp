// The framework's small pieces: strings, the host, resources, controls and
// the browser calls of the HTML view.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/framework/framework.h"

namespace {
// Set by AfxSetHost. While it is null, every call that needs the host falls back: message boxes
// answer without showing, file dialogs cancel, and progress, control and navigation updates do
// nothing.
FrameworkHost* g_host = nullptr;
// While this is null, every resource lookup below returns nullptr.
const ResourceTable* g_resources = nullptr;

// The 8-point dialog font: 6 pixels a character wide, 13 high.
constexpr int kDialogBaseX = 6;
constexpr int kDialogBaseY = 13;
}  // namespace

void AfxSetHost(FrameworkHost* host) { g_host = host; }
FrameworkHost* AfxGetHost() { return g_host; }

// Tries three sources in order: the application's own name, then the AFX_IDS_APP_TITLE string
// resource, then a fixed name. The result is never null.
const char* AfxGetAppName() {
  CWinApp* app = AfxGetApp();
  if (app && app->m_pszAppName) return app->m_pszAppName;
  const char* name = AfxLoadString(AFX_IDS_APP_TITLE);
  return name ? name : "lumio";
}

void AfxSetResources(const ResourceTable* table) { g_resources = table; }

// Scans the table in order, so if two strings share an id, the first one wins. The returned text
// points into the table and is valid only as long as that table is.
const char* AfxLoadString(UINT id) {
  if (!g_resources) return nullptr;
  for (int i = 0; i < g_resources->stringCount; ++i)
    if (g_resources->strings[i].id == id) return g_resources->strings[i].text;
  return nullptr;
}

const AcceleratorTable* AfxFindAccelerators(UINT id) {
  if (!g_resources) return nullptr;
  for (int i = 0; i < g_resources->acceleratorCount; ++i)
    if (g_resources->accelerators[i].id == id) return &g_resources->accelerators[i];
  return nullptr;
}

const DialogTemplate* AfxFindDialogTemplate(UINT id) {
  if (!g_resources) return nullptr;
  for (int i = 0; i < g_resources->dialogCount; ++i)
    if (g_resources->dialogs[i].id == id) return &g_resources->dialogs[i];
  return nullptr;
}

// The handle returned is the address of the table's menu entry, not a handle created by the
// system. AfxLoadIcon works the same way.
HMENU AfxLoadMenu(UINT id) {
  if (!g_resources) return nullptr;
  for (int i = 0; i < g_resources->menuCount; ++i)
    if (g_resources->menus[i].id == id) return &g_resources->menus[i];
  return nullptr;
}

HICON AfxLoadIcon(UINT id) {
  if (!g_resources) return nullptr;
  for (int i = 0; i < g_resources->iconCount; ++i)
    if (g_resources->icons[i].id == id) return &g_resources->icons[i];
  return nullptr;
}

const BitmapResource* AfxFindBitmap(UINT id) {
  if (!g_resources) return nullptr;
  for (int i = 0; i < g_resources->bitmapCount; ++i)
    if (g_resources->bitmaps[i].id == id) return &g_resources->bitmaps[i];
  return nullptr;
}

// One horizontal dialog unit is a quarter of the base width, and one vertical unit is an eighth of
// the base height. Multiplying before dividing keeps precision. For example, 100 units across
// gives 100*6/4 = 150 pixels, and 20 units down gives 260/8 = 32 pixels, since the division
// truncates.
int AfxDialogUnitsToPixelsX(int units) { return units * kDialogBaseX / 4; }
int AfxDialogUnitsToPixelsY(int units) { return units * kDialogBaseY / 8; }

// Only key-down messages can match. The modifier set held must equal the entry's set exactly, so a
// Ctrl+S entry does not fire for Ctrl+Shift+S. The first matching entry wins, and 0 means no
// command.
UINT AfxTranslateAccelerator(const AcceleratorTable* table, const MSG& msg) {
  if (!table || (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)) return 0;
  const BYTE held = static_cast<BYTE>(msg.lParam & (FSHIFT | FCONTROL | FALT));
  for (int i = 0; i < table->count; ++i) {
    const ACCEL& a = table->entries[i];
    if ((a.fVirt & FVIRTKEY) && a.key == msg.wParam && (a.fVirt & (FSHIFT | FCONTROL | FALT)) == held)
      return a.cmd;
  }
  return 0;
}

// The host hears of the exit before every output stream is flushed. This function never returns.
void AfxEndProcess(int exitCode) {
  if (g_host) g_host->EndProcess(exitCode);
  std::fflush(nullptr);
  std::exit(exitCode);
}

void AfxTrace(const char* text) { std::fputs(text ? text : "", stderr); }

// The first vsnprintf only measures the length, and va_copy is needed because a va_list that has
// been read cannot be read again. The second call gets size()+1 so the terminator fits in the
// std::string's own terminator slot. If formatting fails, n is negative and the string ends up
// empty.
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

bool AfxLastMessageBoxSeen() { return g_host && g_host->LastBoxSeen(); }

// A null caption becomes the application name. Without a host, any type with an MB_YESNO bit
// answers IDNO, and every other type answers IDOK.
int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
  if (!caption) caption = AfxGetAppName();
  if (!g_host) return (type & MB_YESNO) ? IDNO : IDOK;
  return g_host->MessageBox(text ? text : "", caption, type);
}

// Returns the previous visibility. Any value other than SW_HIDE makes the window visible.
BOOL CWnd::ShowWindow(int cmdShow) {
  BOOL was = m_bVisible;
  m_bVisible = cmdShow != SW_HIDE;
  return was;
}

// The control is only registered with the host when its parent is a CControlBar, whose id groups
// it. Report then sends the starting range and position. The call returns TRUE in every case.
BOOL CProgressCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  m_bVisible = (style & WS_VISIBLE) != 0;
  auto* bar = dynamic_cast<CControlBar*>(parent);
  if (g_host && bar) {
    g_host->AddControl({static_cast<int>(bar->GetDlgCtrlID()), static_cast<int>(id), ControlInfo::kProgress, "",
                        static_cast<int>(rect.left), static_cast<int>(rect.top),
                        static_cast<int>(rect.right - rect.left), static_cast<int>(rect.bottom - rect.top), false});
    Report();
  }
  return TRUE;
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

// For example, with range 0..100, step 10 and position 95, the new value 105 passes 100 and wraps
// to 0 + 5 = 5. A position equal to the upper bound is kept as it is. The old position is
// returned.
int CProgressCtrl::StepIt() {
  int old = pos_;
  pos_ += step_;
  // The control wraps to its lower bound when a step passes the upper one.
  if (pos_ > upper_) pos_ = lower_ + (pos_ - upper_);
  Report();
  return old;
}

// Each change sends the whole range together with the position.
void CProgressCtrl::Report() {
  if (g_host) g_host->SetProgress(lower_, upper_, pos_);
}

// If the template lookup fails, it returns FALSE before any state changes. Controls are registered
// under the bar's id, with positions converted from dialog units.
BOOL CDialogBar::Create(CWnd* parent, UINT templateId, UINT style, UINT id) {
  const DialogTemplate* tmpl = AfxFindDialogTemplate(templateId);
  if (!tmpl) return FALSE;
  m_nID = id;
  m_bVisible = TRUE;
  if (auto* frame = dynamic_cast<CFrameWnd*>(parent)) {
    SetParentFrame(frame);
    frame->AddControlBar(this);
  }
  for (int i = 0; i < tmpl->itemCount; ++i) {
    const DialogItem& item = tmpl->items[i];
    bool button = std::strcmp(item.windowClass, "BUTTON") == 0;
    // Buttons keep no text entry, so GetDlgItemText finds their text only after SetDlgItemText has
    // stored one.
    if (!button) texts_.emplace_back(static_cast<int>(item.id), item.text ? item.text : "");
    if (g_host)
      g_host->AddControl({static_cast<int>(id), static_cast<int>(item.id),
                          button ? ControlInfo::kButton : ControlInfo::kStatic, item.text ? item.text : "",
                          AfxDialogUnitsToPixelsX(item.x), AfxDialogUnitsToPixelsY(item.y),
                          AfxDialogUnitsToPixelsX(item.cx), AfxDialogUnitsToPixelsY(item.cy),
                          (item.style & SS_SUNKEN) != 0});
  }
  return TRUE;
}

// Every entry with this id is overwritten, and an entry is added if none exists. The host is told
// the item id alone, without the bar's id.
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

// Returns the first entry with this id, or an empty string if the id is unknown.
std::string CDialogBar::GetDlgItemText(int id) const {
  for (const auto& [key, t] : texts_)
    if (key == id) return t;
  return {};
}

// Returns FALSE when the view has no document.
BOOL CView::OnCmdMsg(UINT id) { return m_pDocument ? m_pDocument->OnCmdMsg(id) : FALSE; }

// Only the url is used.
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

// When the host's dialog returns false, the result is IDCANCEL. A save dialog keeps asking until
// the chosen path is not one of the program's own files, while an open dialog takes any path.
// path_ is set only when the result is IDOK.
int CFileDialog::DoModal() {
  if (!g_host) return IDCANCEL;
  for (;;) {
    std::string path;
    if (!g_host->FileDialog(open_, defaultExt_.c_str(), fileName_.c_str(), flags_, filter_.c_str(), &path))
      return IDCANCEL;
    // A file the program keeps for itself is never the place for another file:
    // the dialog says so and asks again.
    std::string what;
    if (!open_ && IsOwnFile(path, &what)) {
      const std::string text =
          "\"" + path + "\" is " + what + ", one of the program's own files. Choose another name.";
      g_host->MessageBox(text.c_str(), AfxGetAppName(), MB_OK);
      continue;
    }
    path_ = path;
    return IDOK;
  }
}
