// Pop-up windows over the main window, their painting and the pictures they
// show. The host shows them (in the browser shell: layers over the frame).
#include <cstring>
#include <set>

#include "platform/framework/framework.h"

namespace {
// GUI thread only; never destroyed, so windows that outlive static data still find it.
std::set<CWnd*>& g_liveWindows = *new std::set<CWnd*>;
// Handles are 1, 2, 3 and onward, in creation order, and are never reused; HostId turns a handle
// back into that number.
int g_nextWindowId = 1;

// The window's number for the host.
int HostId(const CWnd* wnd) { return static_cast<int>(reinterpret_cast<uintptr_t>(wnd->m_hWnd)); }

// A little-endian 32-bit read at byte offset at; the callers check beforehand that at + 3 lies
// inside.
int32_t ReadLe32(const std::vector<BYTE>& b, size_t at) {
  return static_cast<int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24));
}
}  // namespace

const char* AfxRegisterWndClass(UINT, HCURSOR, HBRUSH, HICON) { return "AfxWnd"; }

HCURSOR AfxLoadStandardCursor(UINT id) { return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(id)); }

// A linear search of the live windows. It gives null for a destroyed window, so a timer message
// arriving late is dropped.
CWnd* AfxWindowFromHandle(HWND hwnd) {
  for (CWnd* wnd : g_liveWindows)
    if (wnd->m_hWnd == hwnd) return wnd;
  return nullptr;
}

// Tears down only a window that is still live, so destruction after DestroyWindow does not tell
// the host twice.
CWnd::~CWnd() {
  if (g_liveWindows.erase(this)) {
    AfxKillTimers(this);
    if (FrameworkHost* host = AfxGetHost()) host->DestroyPopup(HostId(this));
  }
}

BOOL CWnd::CreateEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, void* param) {
  // Only a window not yet created, with WS_POPUP, can be created.
  if (m_hWnd || !(style & WS_POPUP)) return FALSE;
  m_hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(g_nextWindowId++));
  m_pOwner = parent ? AfxWindowFromHandle(parent) : nullptr;
  m_rect = {x, y, x + width, y + height};
  g_liveWindows.insert(this);
  CREATESTRUCT cs{param, menu, height, width, y, x, style, windowName, exStyle};
  // OnCreate returning -1 undoes the creation, including any timers it set; the host has not been
  // told yet.
  if (OnCreate(&cs) == -1) {
    g_liveWindows.erase(this);
    AfxKillTimers(this);
    m_hWnd = nullptr;
    return FALSE;
  }
  // The host learns of the window only when it is created with WS_VISIBLE.
  m_bVisible = (style & WS_VISIBLE) != 0;
  if (FrameworkHost* host = AfxGetHost(); host && m_bVisible)
    host->ShowPopup(HostId(this), static_cast<int>(m_rect.left), static_cast<int>(m_rect.top), width, height);
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (!g_liveWindows.erase(this)) return FALSE;
  AfxKillTimers(this);
  if (FrameworkHost* host = AfxGetHost()) host->DestroyPopup(HostId(this));
  m_bVisible = FALSE;
  // Everything that touches this window comes before PostNcDestroy, which may delete it.
  PostNcDestroy();  // may delete this
  return TRUE;
}

void CWnd::GetWindowRect(RECT* rect) const { *rect = m_rect; }

// Centres on the given owner, else the window's owner, else the main frame. For a frame, the size
// comes from GetWindowSize and the origin stays at 0,0, so a window 200 wide in a frame 800 wide
// gets left 300. A visible window is moved in the host too.
void CWnd::CenterWindow(CWnd* alternateOwner) {
  CWnd* owner = alternateOwner ? alternateOwner : m_pOwner;
  int ownerWidth = 0;
  int ownerHeight = 0;
  RECT ownerRect{};
  if (auto* frame = dynamic_cast<CFrameWnd*>(owner ? owner : AfxGetMainWnd())) {
    bool fixed;
    frame->GetWindowSize(&ownerWidth, &ownerHeight, &fixed);
  } else if (owner) {
    owner->GetWindowRect(&ownerRect);
    ownerWidth = static_cast<int>(ownerRect.right - ownerRect.left);
    ownerHeight = static_cast<int>(ownerRect.bottom - ownerRect.top);
  } else {
    return;  // nothing to centre on
  }
  const LONG width = m_rect.right - m_rect.left;
  const LONG height = m_rect.bottom - m_rect.top;
  m_rect.left = ownerRect.left + (ownerWidth - width) / 2;
  m_rect.top = ownerRect.top + (ownerHeight - height) / 2;
  m_rect.right = m_rect.left + width;
  m_rect.bottom = m_rect.top + height;
  if (FrameworkHost* host = AfxGetHost(); host && m_bVisible)
    host->ShowPopup(HostId(this), static_cast<int>(m_rect.left), static_cast<int>(m_rect.top),
                    static_cast<int>(width), static_cast<int>(height));
}

// Paints only a live, visible, created window, by calling OnPaint directly.
void CWnd::UpdateWindow() {
  if (m_hWnd && m_bVisible && g_liveWindows.count(this)) OnPaint();
}

// Returns 0 before creation; otherwise the id it was given.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void*) {
  if (!m_hWnd) return 0;
  AfxSetTimer(this, id, elapse);
  return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) { return AfxKillTimer(this, id); }

BOOL CBitmap::LoadBitmap(UINT id) {
  const BitmapResource* resource = AfxFindBitmap(id);
  if (!resource || !resource->file) return FALSE;
  std::vector<BYTE> file = resource->file();
  // A file header and an information header of at least 40 bytes.
  if (file.size() < 54 || file[0] != 'B' || file[1] != 'M' || ReadLe32(file, 14) < 40) return FALSE;
  const int32_t width = ReadLe32(file, 18);
  const int32_t height = ReadLe32(file, 22);
  const WORD bits = static_cast<WORD>(file[28] | (file[29] << 8));
  if (width <= 0 || height == 0 || bits == 0) return FALSE;
  // A negative height marks a top-down picture; its size is kept positive. Row bytes round up to a
  // multiple of 4: width 10 at 24 bits gives (240 + 31) / 32 * 4 = 32.
  info_ = BITMAP{0, width, height < 0 ? -height : height, ((width * bits + 31) / 32) * 4, 1, bits, nullptr};
  // The whole file is kept and later handed to the host as it is.
  file_ = std::move(file);
  return TRUE;
}

int CBitmap::GetBitmap(BITMAP* bm) const {
  if (file_.empty()) return 0;
  *bm = info_;
  return static_cast<int>(sizeof(BITMAP));
}

BOOL CBitmap::DeleteObject() {
  // FALSE when no picture is loaded.
  if (file_.empty()) return FALSE;
  file_.clear();
  info_ = BITMAP{};
  return TRUE;
}

// Only marks this context as a memory one, the only kind BitBlt accepts as a source.
BOOL CDC::CreateCompatibleDC(CDC*) {
  memory_ = true;
  return TRUE;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  CBitmap* before = bitmap_;
  bitmap_ = bitmap;
  return before;
}

// Succeeds only from a memory context holding a loaded bitmap into a window's context, with
// SRCCOPY. The whole picture file goes to the host with the source offset, and TRUE comes back
// even when there is no host.
BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int srcX, int srcY, DWORD rop) {
  if (!wnd_ || !source || !source->memory_ || !source->bitmap_ || rop != SRCCOPY) return FALSE;
  if (source->bitmap_->File().empty()) return FALSE;
  if (FrameworkHost* host = AfxGetHost())
    host->PaintPicture(HostId(wnd_), x, y, width, height, source->bitmap_->File(), srcX, srcY);
  return TRUE;
}
