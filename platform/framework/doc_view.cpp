// The application object, the document template, the frame window and the
// document: start-up, command routing, captions and the document commands.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/framework/framework.h"

namespace {
// Points to the application object registered at construction; AfxGetApp and AfxGetMainWnd read
// it, and a null value makes them return null.
CWinApp* g_app = nullptr;

// The file name part of a path.
const char* BaseName(const char* path) {
  // For "/home/u/a.txt" this gives "a.txt". A path with no slash comes back whole, and one ending
  // in a slash gives an empty name.
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

CWinApp* AfxGetApp() { return g_app; }
CFrameWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

// ---- Application ----

CWinApp::CWinApp(const char* appName) : m_pszAppName(appName) {
  // Only the first application object is registered; a later one leaves g_app as it is.
  if (!g_app) g_app = this;
}

CWinApp::~CWinApp() {
  // The application owns its templates and its recent-file list. It clears g_app only if it is the
  // registered object.
  for (CDocTemplate* t : templates_) delete t;
  delete m_pRecentFileList;
  if (g_app == this) g_app = nullptr;
}

int CWinApp::ExitInstance() {
  // Saves the recent-file list as the program ends.
  WriteProfile();
  return 0;
}

void CWinApp::SetCommandLine(int argc, char** argv) {
  args_.clear();
  // argv[0], the program's own path, is skipped.
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
  // Without a name given to the constructor, the name comes from the AFX_IDS_APP_TITLE string.
  if (!m_pszAppName) m_pszAppName = AfxLoadString(AFX_IDS_APP_TITLE);
}

void CCommandLineInfo::ParseParam(const char* param, BOOL flag, BOOL last) {
  if (flag) {
    // Flags arrive without their dashes; every flag other than "nologo" is ignored.
    if (std::strcmp(param, "nologo") == 0) m_bShowSplash = FALSE;
    return;
  }
  // Only the first plain argument is taken as the file, so "a b" opens a.
  if (m_strFileName.IsEmpty()) {
    m_strFileName = param;
    m_nShellCommand = FileOpen;
  }
}

void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
  for (size_t i = 0; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    // A lone "-" is not a flag and becomes a file name. "-nologo" and "--nologo" both pass
    // "nologo".
    bool flag = a.size() > 1 && a[0] == '-';
    info.ParseParam(flag ? a.c_str() + (a[1] == '-' ? 2 : 1) : a.c_str(), flag, i + 1 == args_.size());
  }
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& info) {
  switch (info.m_nShellCommand) {
    case CCommandLineInfo::FileNew:
      // ID_FILE_NEW is offered to the application's command handler first. Success means a main
      // window now exists.
      if (!OnCmdMsg(ID_FILE_NEW)) OnFileNew();
      return m_pMainWnd != nullptr;
    case CCommandLineInfo::FileOpen:
      return OpenDocumentFile(info.m_strFileName) != nullptr;
    case CCommandLineInfo::FileNothing:
      return TRUE;
  }
  // Any other shell command fails.
  return FALSE;
}

void CWinApp::AddDocTemplate(CDocTemplate* docTemplate) { templates_.push_back(docTemplate); }

void CWinApp::OnFileNew() {
  // Only the first template is used; a null path asks it for a new, untitled document.
  if (!templates_.empty()) templates_.front()->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen() {
  if (templates_.empty()) return;
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, "All Files (*.*)|*.*||");
  if (dialog.DoModal() == IDOK) OpenDocumentFile(dialog.GetPathName());
}

CDocument* CWinApp::OpenDocumentFile(const char* path) {
  return templates_.empty() ? nullptr : templates_.front()->OpenDocumentFile(path);
}

// ---- Profile: the recent-file list in a small file ----

void CRecentFileList::Add(const char* path) {
  // A null or empty path is ignored. An existing entry moves to the front: adding b to [a, b, c]
  // gives [b, a, c], which is then cut to size_.
  if (!path || !*path) return;
  std::string p = path;
  std::erase(entries_, p);
  entries_.insert(entries_.begin(), p);
  if (static_cast<int>(entries_.size()) > size_) entries_.resize(static_cast<size_t>(size_));
}

void CRecentFileList::Set(std::vector<std::string> entries) {
  entries_ = std::move(entries);
  // Unlike Add, Set does not remove duplicates.
  if (static_cast<int>(entries_.size()) > size_) entries_.resize(static_cast<size_t>(size_));
}

void CWinApp::SetRegistryKey(const char* key) { m_pszRegistryKey = key; }

// For HOME=/home/u with no XDG_CONFIG_HOME, key "Co" and app "Ed", this gives
// /home/u/.config/Co/Ed.ini. Without either variable it gives an empty path, so no profile is read
// or written.
std::string CWinApp::ProfilePath() const {
  std::string dir;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) dir = config;
  else if (const char* home = std::getenv("HOME"); home && *home) dir = std::string(home) + "/.config";
  else return {};
  if (m_pszRegistryKey) dir += std::string("/") + m_pszRegistryKey;
  return dir + "/" + AfxGetAppName() + ".ini";
}

void CWinApp::LoadStdProfileSettings(UINT maxMru) {
  // Calling this again starts over with a new, empty list.
  delete m_pRecentFileList;
  m_pRecentFileList = new CRecentFileList(static_cast<int>(maxMru));
  std::string path = ProfilePath();
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
  if (!f) return;
  // Each entry goes to the slot of its number, so File3 lands in slot 2 whatever the line order;
  // with a repeated number, the later line wins.
  std::vector<std::string> entries(maxMru);
  bool inList = false;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '[') {
      // Any section header switches sections; only lines under [Recent File List] are read.
      inList = std::strcmp(line, "[Recent File List]") == 0;
      continue;
    }
    unsigned n = 0;
    int used = 0;
    // %n gives the length of "FileN=", so the rest of the line is the path: "File2=/x" puts "/x"
    // in slot 1. Numbers outside 1 to maxMru are skipped.
    if (inList && std::sscanf(line, "File%u=%n", &n, &used) == 1 && used > 0 && n >= 1 && n <= maxMru)
      entries[n - 1] = line + used;
  }
  std::fclose(f);
  // Empty slots are removed, so File1 and File3 alone give a list of two.
  std::erase(entries, std::string());
  m_pRecentFileList->Set(std::move(entries));
}

void CWinApp::AddToRecentFileList(const char* path) {
  if (!m_pRecentFileList) return;
  m_pRecentFileList->Add(path);
  // The profile is written again after every addition.
  WriteProfile();
}

void CWinApp::WriteProfile() {
  if (!m_pRecentFileList) return;
  std::string path = ProfilePath();
  if (path.empty()) return;
  // The folders of the key and the application.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  std::string text = "[Recent File List]\n";
  int i = 1;
  // Entries are numbered from 1 in list order, most recent first, which is the order
  // LoadStdProfileSettings reads back.
  for (const std::string& e : m_pRecentFileList->Entries()) text += "File" + std::to_string(i++) + "=" + e + "\n";
  WriteFileAtomically(path, text.data(), text.size());
}

// ---- Document template ----

CDocTemplate::CDocTemplate(UINT resourceId, CRuntimeClass* docClass, CRuntimeClass* frameClass,
                           CRuntimeClass* viewClass)
    : m_nIDResource(resourceId), m_pDocClass(docClass), m_pFrameClass(frameClass), m_pViewClass(viewClass) {}

// The resource string holds fields separated by newlines, and index counts how many to skip. FALSE
// means that field is missing or empty.
BOOL CDocTemplate::GetDocString(CString& out, DocStringIndex index) const {
  out.Empty();
  const char* text = AfxLoadString(m_nIDResource);
  if (!text) return FALSE;
  for (int i = 0; i < index; ++i) {
    text = std::strchr(text, '\n');
    if (!text) return FALSE;
    ++text;
  }
  out = std::string(text, std::strcspn(text, "\n"));
  return !out.IsEmpty();
}

CSingleDocTemplate::~CSingleDocTemplate() = default;

CDocument* CSingleDocTemplate::OpenDocumentFile(const char* path, BOOL makeVisible) {
  // The template holds at most one document. Opening again reuses it and its frame, but only if
  // SaveModified agrees.
  CDocument* doc = m_pOnlyDoc;
  CFrameWnd* frame = nullptr;
  bool created = false;
  if (doc) {
    if (!doc->SaveModified()) return nullptr;
    frame = doc->GetFrame();
  } else {
    // Both objects are made through their runtime classes; if either fails, both are deleted.
    doc = static_cast<CDocument*>(m_pDocClass->CreateObject());
    frame = static_cast<CFrameWnd*>(m_pFrameClass->CreateObject());
    if (!doc || !frame) {
      delete doc;
      delete frame;
      return nullptr;
    }
    doc->SetDocTemplate(this);
    CCreateContext context{m_pViewClass, doc};
    // LoadFrame's OnCreate makes the view and adds it to doc through context. That is what later
    // links the document to this frame.
    if (!frame->LoadFrame(m_nIDResource, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, &context)) {
      delete frame;
      delete doc;
      return nullptr;
    }
    created = true;
    m_pOnlyDoc = doc;
    // The first frame made becomes the application's main window.
    if (CWinApp* app = AfxGetApp(); app && !app->m_pMainWnd) app->m_pMainWnd = frame;
  }

  BOOL ok;
  if (path) {
    ok = doc->OnOpenDocument(path);
    // The path and title change only when loading succeeds.
    if (ok) doc->SetPathName(path);
  } else {
    CString title;
    // A new document is titled from the template's docName field, else "Untitled".
    if (!GetDocString(title, docName)) title = "Untitled";
    doc->SetTitle(title);
    ok = doc->OnNewDocument();
  }
  if (!ok) {
    // A frame made here is closed again, and OnClose deletes the document with it. A reused frame
    // is left as it is.
    if (created) frame->OnClose();
    return nullptr;
  }
  // frame is null when a reused document has no view.
  if (frame) frame->InitialUpdateFrame(doc, makeVisible);
  return doc;
}

// ---- Frame window ----

CFrameWnd::~CFrameWnd() {
  // A view the frame made belongs to it.
  if (ownsView_) delete m_pViewActive;
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT& cs) {
  // This puts the document's title before the frame's in the caption.
  cs.style |= FWS_PREFIXTITLE;
  cs.dwExStyle |= WS_EX_CLIENTEDGE;
  return TRUE;
}

BOOL CFrameWnd::LoadFrame(UINT resourceId, DWORD style, CCreateContext* context) {
  m_hMenuDefault = AfxLoadMenu(resourceId);
  CString title;
  // The frame's title is the first field of the resource string.
  if (const char* text = AfxLoadString(resourceId)) title = std::string(text, std::strcspn(text, "\n"));
  m_strTitle = title;
  // The size stays CW_USEDEFAULT here; GetWindowSize settles it.
  cs_ = CREATESTRUCT{context, m_hMenuDefault, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                     style, m_strTitle, 0};
  // PreCreateWindow may change the style. If it returns FALSE or OnCreate returns -1, loading
  // fails.
  if (!PreCreateWindow(cs_)) return FALSE;
  if (OnCreate(&cs_) == -1) return FALSE;
  m_hAccelTable = AfxFindAccelerators(resourceId);
  // The host gets the keys only when the resource has a table.
  if (FrameworkHost* host = AfxGetHost(); host && m_hAccelTable) host->SetAccelerators(m_hAccelTable);
  return TRUE;
}

int CFrameWnd::OnCreate(LPCREATESTRUCT cs) {
  auto* context = static_cast<CCreateContext*>(cs->lpCreateParams);
  // With no view class, the frame is made without a view.
  if (!context || !context->m_pNewViewClass) return 0;
  auto* view = dynamic_cast<CView*>(context->m_pNewViewClass->CreateObject());
  if (!view) return -1;
  view->SetParentFrame(this);
  if (context->m_pCurrentDoc) context->m_pCurrentDoc->AddView(view);
  m_pViewActive = view;
  // The frame deletes this view in OnClose or in its destructor.
  ownsView_ = true;
  return 0;
}

BOOL CFrameWnd::PreTranslateMessage(MSG* msg) {
  // A zero command means the key is not an accelerator, so the message is left to normal handling.
  UINT cmd = AfxTranslateAccelerator(m_hAccelTable, *msg);
  if (!cmd) return FALSE;
  RouteCommand(cmd);
  return TRUE;
}

// The view, then the frame, then the application get the command; the first to handle it stops the
// rest.
BOOL CFrameWnd::RouteCommand(UINT id) {
  if (m_pViewActive && m_pViewActive->OnCmdMsg(id)) return TRUE;
  if (OnCmdMsg(id)) return TRUE;
  CWinApp* app = AfxGetApp();
  return app ? app->OnCmdMsg(id) : FALSE;
}

BOOL CFrameWnd::OnCmdMsg(UINT id) { return FALSE; }

void CFrameWnd::SetTitle(const char* title) {
  m_strTitle = title;
  OnUpdateFrameTitle();
}

CDocument* CFrameWnd::GetActiveDocument() const {
  return m_pViewActive ? m_pViewActive->GetDocument() : nullptr;
}

// With FWS_ADDTOTITLE and FWS_PREFIXTITLE, a document "notes.txt" in a frame "Editor" gives
// "notes.txt - Editor". Without FWS_PREFIXTITLE it gives "Editor - notes.txt".
void CFrameWnd::OnUpdateFrameTitle() {
  std::string caption = m_strTitle.str();
  CDocument* doc = GetActiveDocument();
  if ((cs_.style & FWS_ADDTOTITLE) && doc && !doc->GetTitle().IsEmpty()) {
    if (cs_.style & FWS_PREFIXTITLE) caption = doc->GetTitle().str() + " - " + caption;
    else caption += " - " + doc->GetTitle().str();
  }
  // The host hears the caption only when it changes.
  if (caption == caption_) return;
  caption_ = caption;
  if (FrameworkHost* host = AfxGetHost()) host->SetCaption(caption_.c_str());
}

void CFrameWnd::InitialUpdateFrame(CDocument* doc, BOOL makeVisible) {
  // The view updates before the caption is built.
  if (m_pViewActive) m_pViewActive->OnInitialUpdate();
  OnUpdateFrameTitle();
  if (makeVisible) ActivateFrame(SW_SHOW);
}

void CFrameWnd::GetWindowSize(int* width, int* height, bool* fixedSize) {
  MINMAXINFO info{};
  info.ptMinTrackSize = {0, 0};
  // Limits start at 0 and 32768; OnGetMinMaxInfo can narrow them.
  info.ptMaxTrackSize = {1 << 15, 1 << 15};
  OnGetMinMaxInfo(&info);
  auto clamp = [](int v, LONG low, LONG high) {
    // CW_USEDEFAULT becomes the minimum. With a minimum of 400 it gives 400; a width of 5000 with
    // a maximum of 1200 gives 1200.
    if (v == CW_USEDEFAULT) v = static_cast<int>(low);
    return v < low ? static_cast<int>(low) : v > high ? static_cast<int>(high) : v;
  };
  *width = clamp(cs_.cx, info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
  *height = clamp(cs_.cy, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
  *fixedSize = !(cs_.style & WS_THICKFRAME) || (info.ptMinTrackSize.x == info.ptMaxTrackSize.x &&
                                                  info.ptMinTrackSize.y == info.ptMaxTrackSize.y);
}

void CFrameWnd::ActivateFrame(int cmdShow) {
  bool wasVisible = m_bVisible;
  ShowWindow(cmdShow);
  FrameworkHost* host = AfxGetHost();
  // The host is told only when the frame goes from hidden to visible.
  if (!host || wasVisible || !m_bVisible) return;
  int width, height;
  bool fixedSize;
  GetWindowSize(&width, &height, &fixedSize);
  host->ShowFrame(width, height, fixedSize);
}

void CFrameWnd::SetIcon(HICON icon, BOOL bigIcon) { (bigIcon ? m_hIconBig : m_hIconSmall) = icon; }

void CFrameWnd::OnBarCheck(UINT id) {
  // Every bar with the given id is toggled, and the host hears each change.
  for (CControlBar* bar : bars_) {
    if (bar->GetDlgCtrlID() != id) continue;
    bool show = !bar->IsWindowVisible();
    bar->ShowWindow(show ? SW_SHOW : SW_HIDE);
    if (FrameworkHost* host = AfxGetHost()) host->ShowControlBar(static_cast<int>(id), show);
  }
}

void CFrameWnd::OnClose() {
  CDocument* doc = GetActiveDocument();
  // When the user cancels saving, the frame stays open.
  if (doc && !doc->SaveModified()) return;
  ShowWindow(SW_HIDE);
  if (ownsView_) {
    delete m_pViewActive;
    m_pViewActive = nullptr;
    ownsView_ = false;
  }
  if (doc) {
    // The template forgets the document so that it will not reuse a deleted one.
    if (auto* t = dynamic_cast<CSingleDocTemplate*>(doc->GetDocTemplate())) t->RemoveDocument();
    delete doc;
  }
  CWinApp* app = AfxGetApp();
  // Only the main window ends the program and deletes itself. That comes last, and nothing may use
  // the frame after it.
  if (app && app->m_pMainWnd == this) {
    app->m_pMainWnd = nullptr;
    AfxPostQuitMessage(0);
    delete this;
  }
}

// ---- Document ----

CDocument::~CDocument() = default;

BOOL CDocument::OnNewDocument() {
  DeleteContents();
  m_strPathName.Empty();
  SetModifiedFlag(FALSE);
  return TRUE;
}

BOOL CDocument::OnOpenDocument(const char* path) {
  // If the file cannot be opened, the current contents are kept, since DeleteContents runs only
  // after the open succeeds.
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    CWnd().MessageBox("Failed to open document.", nullptr, MB_OK);
    return FALSE;
  }
  DeleteContents();
  CArchive ar(f, CArchive::load);
  Serialize(ar);
  std::fclose(f);
  SetModifiedFlag(FALSE);
  return TRUE;
}

BOOL CDocument::OnSaveDocument(const char* path) {
  // Serialize writes to a temporary stream; the file is replaced whole.
  char* data = nullptr;
  size_t size = 0;
  // data and size hold the whole stream only after the fclose below.
  FILE* mem = open_memstream(&data, &size);
  if (!mem) return FALSE;
  CArchive ar(mem, CArchive::store);
  Serialize(ar);
  std::fclose(mem);
  bool ok = WriteFileAtomically(path, data, size);
  std::free(data);
  // On failure the modified flag stays set.
  if (!ok) {
    CWnd().MessageBox("Failed to save document.", nullptr, MB_OK);
    return FALSE;
  }
  SetModifiedFlag(FALSE);
  return TRUE;
}

BOOL CDocument::OnCmdMsg(UINT id) {
  // Save As clears the path, which makes DoFileSave ask for a file name.
  if (id != ID_FILE_SAVE && id != ID_FILE_SAVE_AS) return FALSE;
  if (id == ID_FILE_SAVE_AS) m_strPathName.Empty();
  DoFileSave();
  return TRUE;
}

BOOL CDocument::DoFileSave() {
  std::string path = m_strPathName.str();
  if (path.empty()) {
    CString filter;
    CString ext;
    // With the fields "Text" and ".txt", the filter becomes "Text|*.txt|All Files (*.*)|*.*||".
    // The default extension skips the first character of the field, which is the dot.
    if (m_pDocTemplate && m_pDocTemplate->GetDocString(ext, CDocTemplate::filterExt) &&
        m_pDocTemplate->GetDocString(filter, CDocTemplate::filterName))
      filter = filter.str() + "|*" + ext.str() + "|";
    filter += "All Files (*.*)|*.*||";
    // The dialog offers the document's title as the file name.
    CFileDialog dialog(FALSE, ext.IsEmpty() ? nullptr : ext.GetString() + 1, m_strTitle,
                       OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, filter);
    if (dialog.DoModal() != IDOK) return FALSE;
    path = dialog.GetPathName().str();
  }
  if (!OnSaveDocument(path.c_str())) return FALSE;
  // After saving, the path and title follow the new file.
  SetPathName(path.c_str());
  return TRUE;
}

void CDocument::SetTitle(const char* title) {
  m_strTitle = title;
  // A new title rewrites the frame's caption.
  UpdateFrameCounts();
}

void CDocument::SetPathName(const char* path, BOOL addToMru) {
  m_strPathName = path;
  // The title is the file name part of the path: "/home/u/a.txt" gives "a.txt".
  SetTitle(BaseName(path));
  if (addToMru)
    if (CWinApp* app = AfxGetApp()) app->AddToRecentFileList(path);
}

void CDocument::AddView(CView* view) {
  views_.push_back(view);
  // The link goes both ways: the view can find its document, and the document can find its frame.
  view->SetDocument(this);
}

CFrameWnd* CDocument::GetFrame() const {
  // This is the frame of the first view, or null when the document has no view.
  return views_.empty() ? nullptr : views_.front()->GetParentFrame();
}

void CDocument::UpdateFrameCounts() {
  if (CFrameWnd* frame = GetFrame()) frame->OnUpdateFrameTitle();
}
