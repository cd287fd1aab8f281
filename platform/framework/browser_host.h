// The browser host: the program's window is a page that the program serves
// to a browser on the same machine. The shell page is the main frame (caption,
// the view as an iframe, the dialog bar); every request of the iframe for a
// page of the web folder is a navigation of the HTML view, run on the GUI
// thread. Only this machine's browser with the run's token gets in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/framework/framework.h"

class BrowserHost : public FrameworkHost {
 public:
  struct Options {
    // The folder that holds the web folder (the program's current directory).
    std::string baseDir;
    std::string webFolder = "webcv";
    // The view that navigations reach; the main window's active view when unset.
    std::function<CHtmlView*()> activeView;
    // How long the window may be without its shell (its event stream) before
    // it counts as closed and the program ends; a reload reconnects well
    // within it. 0: never.
    std::chrono::milliseconds closeGrace{3000};
    // The time a request's head may take from its first byte; a slower client is dropped.
    std::chrono::milliseconds requestHeadDeadline{3000};
    // Told, on a server thread, when the window's shell connects (true) and when
    // its connection goes (false): then the window has closed, unless it comes back.
    std::function<void(bool open)> onWindow;
  };

  explicit BrowserHost(Options options);
  ~BrowserHost() override;
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Listens on 127.0.0.1 on a free port; false when that fails.
  bool Start();
  int Port() const;
  // The address to open, with the run's token, on a host name of the run alone
  // (browsers resolve *.localhost to the loopback):
  // http://lumio-<32 hex>.localhost:PORT/?token=...
  std::string Address() const;
  // http://lumio-<32 hex>.localhost:PORT
  std::string Origin() const;
  // Opens the address in a browser window (chromium in app mode with a
  // profile of its own where installed, else xdg-open) without putting the
  // token on a command line. The launch page goes on SIGINT and SIGTERM too.
  void OpenBrowser();
  // Tells every shell that the program has ended and stops serving.
  void Shutdown();

  int MessageBox(const char* text, const char* caption, UINT type) override;
  bool LastBoxSeen() override;
  bool FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags, const char* filter,
                  std::string* path) override;
  void Navigate(CHtmlView* view, const char* url) override;
  void GoBack(CHtmlView* view) override;
  void GoForward(CHtmlView* view) override;
  void SetControlText(int id, const char* text) override;
  void SetProgress(int lower, int upper, int pos) override;
  void SetCaption(const char* caption) override;
  void SetBusy(bool busy) override;
  [[noreturn]] void EndProcess(int exitCode) override;
  void ShowFrame(int width, int height, bool fixedSize) override;
  void AddControl(const ControlInfo& control) override;
  void ShowControlBar(int barId, bool show) override;
  void SetAccelerators(const AcceleratorTable* table) override;
  void ShowPopup(int window, int x, int y, int width, int height) override;
  void DestroyPopup(int window) override;
  void PaintPicture(int window, int x, int y, int width, int height, const std::vector<BYTE>& picture, int srcX,
                    int srcY) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
