// Stand-in for the document/view application framework: the classes and calls
// the system uses, behaving as the system relies on. Windows, dialogs and the
// browser are reached through a FrameworkHost: the browser host when the
// program runs, a scripted host in tests.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

#define MB_OK 0x00000000u
#define MB_YESNO 0x00000004u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u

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

class CHtmlView;

// What a window, dialog or browser call reaches. One host per process.
class FrameworkHost {
 public:
  virtual ~FrameworkHost() = default;
  // A modal message box; returns IDOK, IDYES or IDNO.
  virtual int MessageBox(const char* text, const char* caption, UINT type) = 0;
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
  // The process ends with this exit code; never returns.
  [[noreturn]] virtual void EndProcess(int exitCode) = 0;
};

void AfxSetHost(FrameworkHost* host);
FrameworkHost* AfxGetHost();
// The application's name, used as the caption of boxes that give none.
const char* AfxGetAppName();
// Ends the process through the host (exit code as given).
[[noreturn]] void AfxEndProcess(int exitCode);

class CFrameWnd;

class CWnd {
 public:
  virtual ~CWnd() = default;
  int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);
  CFrameWnd* GetParentFrame() const { return m_pParentFrame; }
  void SetParentFrame(CFrameWnd* frame) { m_pParentFrame = frame; }

 protected:
  CFrameWnd* m_pParentFrame = nullptr;
};

class CFrameWnd : public CWnd {};

class CProgressCtrl : public CWnd {
 public:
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

class CDialogBar : public CWnd {
 public:
  void SetDlgItemText(int id, const char* text);
  std::string GetDlgItemText(int id) const;

 private:
  std::vector<std::pair<int, std::string>> texts_;
};

class CHtmlView : public CWnd {
 public:
  virtual ~CHtmlView() = default;
  void Navigate2(const char* url, DWORD flags = 0, const char* targetFrame = nullptr,
                 const char* headers = nullptr, const void* postData = nullptr, DWORD postLength = 0);
  void GoBack();
  void GoForward();

  virtual void OnInitialUpdate() {}
  virtual void OnBeforeNavigate2(const char* url, DWORD flags, const char* targetFrame,
                                 CByteArray& postedData, const char* headers, BOOL* cancel) {}
  virtual void OnNavigateComplete2(const char* url) {}
  virtual void OnDocumentComplete(const char* url) {}
  virtual void OnDownloadBegin() {}
};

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
