// Stand-in for the document/view application framework: the classes and calls
// the system uses, behaving as the system relies on. Windows, dialogs and the
// browser are reached through a FrameworkHost: the browser host when the
// program runs, a scripted host in tests.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

#define MB_OK 0x00000000u
#define MB_YESNO 0x00000004u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u

typedef long LONG;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef void* HWND;
typedef const void* HMENU;
typedef const void* HICON;
typedef const void* HCURSOR;
typedef const void* HBRUSH;
typedef uintptr_t UINT_PTR;

// ---- Messages ----
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_ERASEBKGND 0x0014u
#define WM_GETMINMAXINFO 0x0024u
#define WM_NCLBUTTONDOWN 0x00A1u
#define WM_NCRBUTTONDOWN 0x00A4u
#define WM_NCMBUTTONDOWN 0x00A7u
#define WM_KEYDOWN 0x0100u
#define WM_SYSKEYDOWN 0x0104u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_LBUTTONDOWN 0x0201u
#define WM_RBUTTONDOWN 0x0204u
#define WM_MBUTTONDOWN 0x0207u
// A task that another thread handed to the GUI thread.
#define WM_APP_TASK 0x8001u

// For WM_KEYDOWN and WM_SYSKEYDOWN the stand-in carries the modifier keys held
// (FSHIFT, FCONTROL, FALT) in lParam.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// ---- Keyboard accelerators ----
#define FVIRTKEY 0x01u
#define FSHIFT 0x04u
#define FCONTROL 0x08u
#define FALT 0x10u
#define VK_BACK 0x08u
#define VK_INSERT 0x2Du
#define VK_DELETE 0x2Eu
#define VK_F6 0x75u

struct ACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
};

// ---- Framework command ids ----
#define ID_FILE_NEW 0xE100u
#define ID_FILE_OPEN 0xE101u
#define ID_FILE_SAVE 0xE103u
#define ID_FILE_SAVE_AS 0xE104u
#define ID_EDIT_COPY 0xE122u
#define ID_EDIT_CUT 0xE123u
#define ID_EDIT_PASTE 0xE125u
#define ID_EDIT_UNDO 0xE12Bu
#define ID_APP_ABOUT 0xE140u
#define ID_APP_EXIT 0xE141u
#define ID_NEXT_PANE 0xE150u
#define ID_PREV_PANE 0xE151u
// The string resource that names the application.
#define AFX_IDS_APP_TITLE 0xE000u

// ---- Window styles ----
#define WS_OVERLAPPED 0x00000000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_THICKFRAME 0x00040000u
#define WS_SYSMENU 0x00080000u
#define WS_CAPTION 0x00C00000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_VISIBLE 0x10000000u
#define WS_CHILD 0x40000000u
#define WS_POPUP 0x80000000u
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_CLIENTEDGE 0x00000200u
#define FWS_PREFIXTITLE 0x00004000u
#define FWS_ADDTOTITLE 0x00008000u
#define PBS_SMOOTH 0x00000001u
#define SS_SUNKEN 0x00001000u
#define CW_USEDEFAULT (static_cast<int>(0x80000000u))
#define SW_HIDE 0
#define SW_SHOW 5

#define CBRS_ALIGN_BOTTOM 0x00008000u
#define CBRS_BORDER_TOP 0x00000200u
#define CBRS_TOOLTIPS 0x00000010u
#define CBRS_FLYBY 0x00000020u
#define CBRS_HIDE_INPLACE 0x00000008u

struct POINT {
  LONG x;
  LONG y;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};
struct CREATESTRUCT {
  void* lpCreateParams;
  HMENU hMenu;
  int cy;
  int cx;
  int y;
  int x;
  DWORD style;
  const char* lpszName;
  DWORD dwExStyle;
};
typedef CREATESTRUCT* LPCREATESTRUCT;

class CString {
 public:
  CString() = default;
  CString(const char* text) : s_(text ? text : "") {}
  CString(const std::string& text) : s_(text) {}
  operator const char*() const { return s_.c_str(); }
  const char* GetString() const { return s_.c_str(); }
  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  void Format(const char* format, ...);
  CString& operator=(const char* text) {
    s_ = text ? text : "";
    return *this;
  }
  CString& operator+=(const char* text) {
    s_ += text ? text : "";
    return *this;
  }
  bool operator==(const char* text) const { return s_ == (text ? text : ""); }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

class CByteArray {
 public:
  BYTE* GetData() { return data_.empty() ? nullptr : data_.data(); }
  const BYTE* GetData() const { return data_.empty() ? nullptr : data_.data(); }
  int GetSize() const { return static_cast<int>(data_.size()); }
  void SetSize(int n) { data_.resize(n > 0 ? static_cast<size_t>(n) : 0); }
  void Add(BYTE b) { data_.push_back(b); }
  void RemoveAll() { data_.clear(); }

 private:
  std::vector<BYTE> data_;
};

// ---- Resources: what the application's resource script would hold ----

// One control of a dialog template; position and size in dialog units.
struct DialogItem {
  UINT id;  // 0xFFFF: a static text nobody addresses
  const char* windowClass;  // "BUTTON" or "STATIC"
  const char* text;
  short x, y, cx, cy;
  DWORD style;
};
struct DialogTemplate {
  UINT id;
  short cx, cy;
  const char* fontName;
  int pointSize;
  const DialogItem* items;
  int itemCount;
};
struct AcceleratorTable {
  UINT id;
  const ACCEL* entries;
  int count;
};
struct StringResource {
  UINT id;
  const char* text;
};
struct MenuResource {
  UINT id;
  const char* const* popups;  // the names of the top-level entries
  int count;
};
struct IconResource {
  UINT id;
  const char* description;
};
// A picture: the bytes of a Windows bitmap file (BMP), made when it is loaded.
struct BitmapResource {
  UINT id;
  std::vector<BYTE> (*file)();
};
struct ResourceTable {
  const StringResource* strings;
  int stringCount;
  const AcceleratorTable* accelerators;
  int acceleratorCount;
  const DialogTemplate* dialogs;
  int dialogCount;
  const MenuResource* menus;
  int menuCount;
  const IconResource* icons;
  int iconCount;
  const BitmapResource* bitmaps;
  int bitmapCount;
};
// The application's resources (set once, before InitInstance).
void AfxSetResources(const ResourceTable* table);
const char* AfxLoadString(UINT id);  // null when there is no such string
const AcceleratorTable* AfxFindAccelerators(UINT id);
const DialogTemplate* AfxFindDialogTemplate(UINT id);
HMENU AfxLoadMenu(UINT id);
HICON AfxLoadIcon(UINT id);
const BitmapResource* AfxFindBitmap(UINT id);
// The standard arrow cursor.
#define IDC_ARROW 32512u
HCURSOR AfxLoadStandardCursor(UINT id);
// Dialog units of the 8-point dialog font to pixels.
int AfxDialogUnitsToPixelsX(int units);
int AfxDialogUnitsToPixelsY(int units);
// The command of the first accelerator that matches a key message, else 0.
UINT AfxTranslateAccelerator(const AcceleratorTable* table, const MSG& msg);

class CHtmlView;

// A control that a window creates, as the host shows it. Pixels in its bar.
struct ControlInfo {
  int barId;
  int id;
  enum Kind { kButton, kStatic, kProgress } kind;
  std::string text;
  int x, y, width, height;
  bool sunken;
};

// What a window, dialog or browser call reaches. One host per process.
class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  // A modal message box; returns IDOK, IDYES or IDNO.
  virtual int MessageBox(const char* text, const char* caption, UINT type) = 0;
  // False when the last message box took its answer for nobody: the window had
  // closed, or closed while it was shown.
  virtual bool LastBoxSeen() { return true; }
  // A modal file dialog; true with the chosen path on OK.
  virtual bool FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags,
                          const char* filter, std::string* path) = 0;
  // The browser of a view: navigate, back, forward.
  virtual void Navigate(CHtmlView* view, const char* url) = 0;
  virtual void GoBack(CHtmlView* view) = 0;
  virtual void GoForward(CHtmlView* view) = 0;
  // A control of a dialog bar changed its text (the status line is control 1007).
  virtual void SetControlText(int id, const char* text) = 0;
  // A progress control changed: its range and position.
  virtual void SetProgress(int lower, int upper, int pos) = 0;
  // The main window's caption.
  virtual void SetCaption(const char* caption) = 0;
  // The GUI thread has taken a message to handle (busy), or has handled it.
  virtual void SetBusy(bool busy) {}
  // The process ends with this exit code; never returns.
  [[noreturn]] virtual void EndProcess(int exitCode) = 0;

  // The main window is shown with this outer size; fixed when it cannot be resized.
  virtual void ShowFrame(int width, int height, bool fixedSize) {}
  // A dialog bar of the main window was created with these controls, or a
  // control was added to it later.
  virtual void AddControl(const ControlInfo& control) {}
  // A control bar was shown or hidden.
  virtual void ShowControlBar(int barId, bool show) {}
  // The keys the main window translates into commands.
  virtual void SetAccelerators(const AcceleratorTable* table) {}
  // A pop-up window over the main window: shown at x, y (pixels from the main
  // window's top left corner) with this size, or gone.
  virtual void ShowPopup(int window, int x, int y, int width, int height) {}
  virtual void DestroyPopup(int window) {}
  // Part of a picture (the bytes of a bitmap file) copied into a pop-up window:
  // its pixels from srcX, srcY go to x, y of the window.
  virtual void PaintPicture(int window, int x, int y, int width, int height, const std::vector<BYTE>& picture,
                            int srcX, int srcY) {}
};

void AfxSetHost(FrameworkHost* host);
FrameworkHost* AfxGetHost();
// The application's name, used as the caption of boxes that give none.
const char* AfxGetAppName();
// Whether a user saw and answered the last message box; false when a closed
// window answered it (IDOK, IDNO) for nobody, or no window was there.
bool AfxLastMessageBoxSeen();
// Ends the process through the host (exit code as given).
[[noreturn]] void AfxEndProcess(int exitCode);
// One line of the framework's debug trace (standard error).
void AfxTrace(const char* text);
// The HTML view's browser control is always available here.
inline void AfxEnableControlContainer() {}

// ---- Objects and dynamic creation ----

class CObject;
struct CRuntimeClass {
  const char* m_lpszClassName;
  CObject* (*m_pfnCreateObject)();
  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

class CObject {
 public:
  virtual ~CObject() = default;
  virtual CRuntimeClass* GetRuntimeClass() const { return nullptr; }
  virtual void AssertValid() const {}
  virtual void Dump() const {}
};

#define DECLARE_DYNCREATE(name)          \
 public:                                 \
  static CRuntimeClass class##name;      \
  static CObject* CreateObject();        \
  CRuntimeClass* GetRuntimeClass() const override;
#define IMPLEMENT_DYNCREATE(name)                                     \
  CRuntimeClass name::class##name{#name, &name::CreateObject};        \
  CObject* name::CreateObject() { return new name; }                  \
  CRuntimeClass* name::GetRuntimeClass() const { return &name::class##name; }
#define RUNTIME_CLASS(name) (&name::class##name)

// Something that commands can reach: OnCmdMsg is its message map (its own
// entries, then its base's); true when it handled the command.
class CCmdTarget : public CObject {
 public:
  virtual BOOL OnCmdMsg(UINT id) { return FALSE; }
};

class CFrameWnd;

// A window class for CreateEx; its cursor and background are kept as given.
const char* AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                                HICON icon = nullptr);

class CWnd : public CCmdTarget {
 public:
  ~CWnd() override;
  int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);
  CFrameWnd* GetParentFrame() const { return m_pParentFrame; }
  void SetParentFrame(CFrameWnd* frame) { m_pParentFrame = frame; }
  virtual BOOL PreTranslateMessage(MSG* msg) { return FALSE; }
  BOOL ShowWindow(int cmdShow);
  BOOL IsWindowVisible() const { return m_bVisible; }
  // Paints a window made by CreateEx at once (OnPaint); other windows are the host's.
  void UpdateWindow();

  // A pop-up window (WS_POPUP) over the main window, owned by parent: OnCreate
  // runs, then the host shows it. x, y and the size are pixels.
  BOOL CreateEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y, int width,
                int height, HWND parent, HMENU menu, void* param = nullptr);
  // The window goes (its timers with it), then PostNcDestroy runs.
  BOOL DestroyWindow();
  // Centres the window over its owner, or over the main window without one.
  void CenterWindow(CWnd* alternateOwner = nullptr);
  HWND GetSafeHwnd() const { return m_hWnd; }
  void GetWindowRect(RECT* rect) const;
  // Posts WM_TIMER to the window every `elapse` milliseconds until killed.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void* timerProc);
  BOOL KillTimer(UINT_PTR id);

  virtual int OnCreate(LPCREATESTRUCT cs) { return 0; }
  virtual void OnPaint() {}
  virtual void OnTimer(UINT_PTR id) {}
  virtual void PostNcDestroy() {}

  HWND m_hWnd = nullptr;

 protected:
  CFrameWnd* m_pParentFrame = nullptr;
  BOOL m_bVisible = FALSE;
  CWnd* m_pOwner = nullptr;
  RECT m_rect{};
};

// The live window of a handle, or null when it has gone.
CWnd* AfxWindowFromHandle(HWND hwnd);

// ---- Pictures and drawing ----
#define SRCCOPY 0x00CC0020u

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};

class CGdiObject : public CObject {};

class CBitmap : public CGdiObject {
 public:
  // Loads a bitmap resource; FALSE when there is none or its file is not a bitmap.
  BOOL LoadBitmap(UINT id);
  int GetBitmap(BITMAP* bm) const;
  BOOL DeleteObject();
  const std::vector<BYTE>& File() const { return file_; }

 private:
  std::vector<BYTE> file_;
  BITMAP info_{};
};

// A device context: a window's (CPaintDC) or one in memory that holds a picture.
class CDC {
 public:
  virtual ~CDC() = default;
  BOOL CreateCompatibleDC(CDC* dc);
  // Selects the picture that BitBlt copies from; returns the one selected before.
  CBitmap* SelectObject(CBitmap* bitmap);
  BOOL BitBlt(int x, int y, int width, int height, CDC* source, int srcX, int srcY, DWORD rop);

 protected:
  CWnd* wnd_ = nullptr;
  bool memory_ = false;
  CBitmap* bitmap_ = nullptr;
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd) { wnd_ = wnd; }
};

class CProgressCtrl : public CWnd {
 public:
  // Adds the control to a dialog bar of the main window (client pixels of the bar).
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  void SetRange(short lower, short upper);
  void SetStep(int step) { step_ = step; }
  int SetPos(int pos);
  int GetPos() const { return pos_; }
  int StepIt();
  void GetRange(int& lower, int& upper) const {
    lower = lower_;
    upper = upper_;
  }
  void SetRedraw(BOOL) {}

 private:
  void Report();
  int lower_ = 0;
  int upper_ = 100;
  int pos_ = 0;
  int step_ = 10;
};

class CControlBar : public CWnd {
 public:
  UINT GetDlgCtrlID() const { return m_nID; }

 protected:
  UINT m_nID = 0;
};

class CDialogBar : public CControlBar {
 public:
  // Creates the bar from a dialog template of the application's resources.
  BOOL Create(CWnd* parent, UINT templateId, UINT style, UINT id);
  void SetDlgItemText(int id, const char* text);
  std::string GetDlgItemText(int id) const;
  virtual void DoDataExchange(void* dx) {}

 private:
  std::vector<std::pair<int, std::string>> texts_;
};

// The status bar the frame declares; nothing creates it.
class CStatusBar : public CControlBar {};

class CDocument;

class CView : public CWnd {
 public:
  CDocument* GetDocument() const { return m_pDocument; }
  void SetDocument(CDocument* doc) { m_pDocument = doc; }
  virtual void OnInitialUpdate() {}
  // The view's own map, then its document's.
  BOOL OnCmdMsg(UINT id) override;

 protected:
  CDocument* m_pDocument = nullptr;
};

class CHtmlView : public CView {
 public:
  ~CHtmlView() override = default;
  void Navigate2(const char* url, DWORD flags = 0, const char* targetFrame = nullptr,
                 const char* headers = nullptr, const void* postData = nullptr, DWORD postLength = 0);
  void GoBack();
  void GoForward();

  virtual void OnBeforeNavigate2(const char* url, DWORD flags, const char* targetFrame,
                                 CByteArray& postedData, const char* headers, BOOL* cancel) {}
  virtual void OnNavigateComplete2(const char* url) {}
  virtual void OnDocumentComplete(const char* url) {}
  virtual void OnDownloadBegin() {}
};

// What the framework passes when it makes the view of a new frame.
struct CCreateContext {
  CRuntimeClass* m_pNewViewClass;
  CDocument* m_pCurrentDoc;
};

class CFrameWnd : public CWnd {
 public:
  ~CFrameWnd() override;
  // Makes the window: PreCreateWindow, then OnCreate (which makes the view
  // of the context), then the accelerators of the same resource id.
  virtual BOOL LoadFrame(UINT resourceId, DWORD style, CCreateContext* context);
  virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
  int OnCreate(LPCREATESTRUCT cs) override;
  virtual void OnGetMinMaxInfo(MINMAXINFO* info) {}
  BOOL PreTranslateMessage(MSG* msg) override;

  // Command routing: the active view (and its document), the frame, the application.
  BOOL RouteCommand(UINT id);
  BOOL OnCmdMsg(UINT id) override;

  void SetTitle(const char* title);
  const CString& GetTitle() const { return m_strTitle; }
  // Caption from the document title and the frame title.
  void OnUpdateFrameTitle();
  const std::string& GetCaption() const { return caption_; }
  CView* GetActiveView() const { return m_pViewActive; }
  void SetActiveView(CView* view) { m_pViewActive = view; }
  CDocument* GetActiveDocument() const;
  // Sends every view its initial update, then shows the frame.
  void InitialUpdateFrame(CDocument* doc, BOOL makeVisible);
  void ActivateFrame(int cmdShow = SW_SHOW);
  void SetIcon(HICON icon, BOOL bigIcon);
  HICON GetIcon(BOOL bigIcon) const { return bigIcon ? m_hIconBig : m_hIconSmall; }
  // Shows or hides a control bar of the frame (its id is the command).
  void OnBarCheck(UINT id);
  void AddControlBar(CControlBar* bar) { bars_.push_back(bar); }
  // The window closes: its view and document go.
  virtual void OnClose();
  const CREATESTRUCT& GetCreateStruct() const { return cs_; }
  // The window's size after the limits of OnGetMinMaxInfo.
  void GetWindowSize(int* width, int* height, bool* fixedSize);

 protected:
  CString m_strTitle;
  CView* m_pViewActive = nullptr;
  const AcceleratorTable* m_hAccelTable = nullptr;
  HMENU m_hMenuDefault = nullptr;
  HICON m_hIconBig = nullptr;
  HICON m_hIconSmall = nullptr;
  CREATESTRUCT cs_{};
  bool ownsView_ = false;  // the view was made from the creation context
  std::vector<CControlBar*> bars_;
  std::string caption_;
};

// How a document is read or written.
class CArchive {
 public:
  enum Mode { store = 0, load = 1 };
  CArchive(FILE* file, Mode mode) : file_(file), mode_(mode) {}
  BOOL IsStoring() const { return mode_ == store; }
  BOOL IsLoading() const { return mode_ == load; }
  FILE* GetFile() const { return file_; }

 private:
  FILE* file_;
  Mode mode_;
};

class CDocTemplate;

class CDocument : public CCmdTarget {
 public:
  ~CDocument() override;
  virtual BOOL OnNewDocument();
  virtual BOOL OnOpenDocument(const char* path);
  // Writes the document through Serialize; the old file stays whole until the new one is.
  virtual BOOL OnSaveDocument(const char* path);
  virtual void Serialize(CArchive& ar) {}
  virtual void DeleteContents() {}
  virtual BOOL SaveModified() { return TRUE; }
  BOOL OnCmdMsg(UINT id) override;

  void SetTitle(const char* title);
  const CString& GetTitle() const { return m_strTitle; }
  void SetPathName(const char* path, BOOL addToMru = TRUE);
  const CString& GetPathName() const { return m_strPathName; }
  BOOL IsModified() const { return m_bModified; }
  void SetModifiedFlag(BOOL modified = TRUE) { m_bModified = modified; }
  void AddView(CView* view);
  CView* GetFirstView() const { return views_.empty() ? nullptr : views_.front(); }
  CDocTemplate* GetDocTemplate() const { return m_pDocTemplate; }
  void SetDocTemplate(CDocTemplate* t) { m_pDocTemplate = t; }
  CFrameWnd* GetFrame() const;
  // Shows the title in the frame's caption.
  void UpdateFrameCounts();
  // The framework's save command: asks for a file name when the document has none.
  BOOL DoFileSave();

 protected:
  CString m_strTitle;
  CString m_strPathName;
  BOOL m_bModified = FALSE;
  CDocTemplate* m_pDocTemplate = nullptr;
  std::vector<CView*> views_;
};

class CDocTemplate : public CCmdTarget {
 public:
  enum DocStringIndex { windowTitle, docName, fileNewName, filterName, filterExt, regFileTypeId, regFileTypeName };
  CDocTemplate(UINT resourceId, CRuntimeClass* docClass, CRuntimeClass* frameClass, CRuntimeClass* viewClass);
  // Null path: a new document. Returns the document, or null when it failed.
  virtual CDocument* OpenDocumentFile(const char* path, BOOL makeVisible = TRUE) = 0;
  // One of the "\n"-separated parts of the template's string resource.
  BOOL GetDocString(CString& out, DocStringIndex index) const;
  UINT GetResourceId() const { return m_nIDResource; }

 protected:
  UINT m_nIDResource;
  CRuntimeClass* m_pDocClass;
  CRuntimeClass* m_pFrameClass;
  CRuntimeClass* m_pViewClass;
};

class CSingleDocTemplate : public CDocTemplate {
 public:
  using CDocTemplate::CDocTemplate;
  ~CSingleDocTemplate() override;
  CDocument* OpenDocumentFile(const char* path, BOOL makeVisible = TRUE) override;
  CDocument* GetOnlyDocument() const { return m_pOnlyDoc; }
  // The frame was closed: its document went with it.
  void RemoveDocument() { m_pOnlyDoc = nullptr; }

 private:
  CDocument* m_pOnlyDoc = nullptr;
};

class CCommandLineInfo {
 public:
  enum ShellCommand { FileNew, FileOpen, FileNothing };
  virtual ~CCommandLineInfo() = default;
  virtual void ParseParam(const char* param, BOOL flag, BOOL last);
  BOOL m_bShowSplash = TRUE;
  ShellCommand m_nShellCommand = FileNew;
  CString m_strFileName;
};

// The recent-file list of the profile.
class CRecentFileList {
 public:
  explicit CRecentFileList(int size) : size_(size) {}
  void Add(const char* path);
  const std::vector<std::string>& Entries() const { return entries_; }
  void Set(std::vector<std::string> entries);
  int GetSize() const { return size_; }

 private:
  int size_;
  std::vector<std::string> entries_;
};

class CWinApp : public CCmdTarget {
 public:
  // With no name, the name is the string resource AFX_IDS_APP_TITLE.
  explicit CWinApp(const char* appName = nullptr);
  ~CWinApp() override;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance();
  // The message loop: idle work, then one message at a time until WM_QUIT.
  virtual int Run();
  // Takes the next message (waits for one) and handles it; false on WM_QUIT.
  BOOL PumpMessage();
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual BOOL OnIdle(LONG count) { return count < 1; }
  // Handles a message PreTranslateMessage left: commands, closing, tasks.
  void DispatchAppMessage(const MSG& msg);

  // 3-D dialog controls are the only kind here.
  BOOL Enable3dControlsStatic() { return TRUE; }
  void SetRegistryKey(const char* key);
  // Reads the profile: the recent-file list of maxMru entries.
  void LoadStdProfileSettings(UINT maxMru = 4);
  virtual void AddToRecentFileList(const char* path);
  const CRecentFileList* GetRecentFileList() const { return m_pRecentFileList; }
  // The profile file (under the user's config folder, named by the registry key and the application).
  std::string ProfilePath() const;

  void AddDocTemplate(CDocTemplate* docTemplate);
  // The process's arguments, for ParseCommandLine.
  void SetCommandLine(int argc, char** argv);
  void ParseCommandLine(CCommandLineInfo& info);
  BOOL ProcessShellCommand(CCommandLineInfo& info);
  void OnFileNew();
  void OnFileOpen();
  CDocument* OpenDocumentFile(const char* path);

  CFrameWnd* m_pMainWnd = nullptr;
  const char* m_pszAppName = nullptr;
  const char* m_pszRegistryKey = nullptr;

 protected:
  void WriteProfile();
  CRecentFileList* m_pRecentFileList = nullptr;
  std::vector<CDocTemplate*> templates_;
  std::vector<std::string> args_;
};

CWinApp* AfxGetApp();
CFrameWnd* AfxGetMainWnd();
// The framework's entry point: InitInstance, then the message loop; the exit code.
int AfxWinMain(int argc, char** argv);

// ---- The GUI thread's message queue (any thread may post) ----
void AfxPostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// Runs fn on the GUI thread, in turn with the other messages.
void AfxPostTask(std::function<void()> fn);
void AfxPostQuitMessage(int exitCode);
// Waits for the next message; a task comes with its function.
void AfxGetMessage(MSG* msg, std::function<void()>* task);
// Takes the next message without waiting; FALSE when there is none.
BOOL AfxPeekMessage(MSG* msg, std::function<void()>* task);
// Empties the queue and drops every timer (tests).
void AfxResetMessageQueue();
// Milliseconds of the timers' clock. Tests may give the timers a clock of their
// own (null: the steady clock again).
uint64_t AfxGetTickCount();
void AfxSetTickSource(std::function<uint64_t()> now);
// Timers (GUI thread).
void AfxSetTimer(CWnd* wnd, UINT_PTR id, UINT elapse);
BOOL AfxKillTimer(CWnd* wnd, UINT_PTR id);
void AfxKillTimers(CWnd* wnd);

class CFileDialog {
 public:
  CFileDialog(BOOL openFileDialog, const char* defaultExt = nullptr, const char* fileName = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const char* filter = nullptr,
              CWnd* parent = nullptr);
  virtual ~CFileDialog() = default;
  virtual int DoModal();
  CString GetPathName() const { return CString(path_); }

 private:
  bool open_;
  std::string defaultExt_;
  std::string fileName_;
  DWORD flags_;
  std::string filter_;
  std::string path_;
};

