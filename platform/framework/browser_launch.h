// Opens the window's address in the user's browser without putting its token
// on a command line, where every user could read it: the browser opens a
// private page that forwards to the address.
#pragma once

#include <mutex>
#include <string>

class BrowserLaunch {
 public:
  BrowserLaunch() = default;
  ~BrowserLaunch() { RemovePage(); }
  BrowserLaunch(const BrowserLaunch&) = delete;
  BrowserLaunch& operator=(const BrowserLaunch&) = delete;

  // Writes the page that forwards to address and opens it in a browser
  // window (chromium in app mode with a profile of its own where installed,
  // else xdg-open). The page goes on SIGINT and SIGTERM too.
  void Open(const std::string& address);
  // The page has done its work (the window is open) or the program ends.
  void RemovePage();

 private:
  std::mutex mu_;
  std::string page_;
};

// Opens a local file in a browser window: chromium in app mode with the
// profile folder profileDir where installed, else the desktop's opener. Does
// not wait for it.
void LaunchBrowser(const char* file, const char* profileDir);
