// Opens the window's address in the user's browser without putting its token
// on a command line, where every user could read it: the browser opens a
// private page that forwards to the address.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class BrowserLaunch {
 public:
  BrowserLaunch() = default;
  ~BrowserLaunch() { RemovePage(); }
  BrowserLaunch(const BrowserLaunch&) = delete;
  BrowserLaunch& operator=(const BrowserLaunch&) = delete;

  // Writes the page that forwards to address and opens it in a browser
  // window (chromium in app mode with a profile of its own where installed,
  // else xdg-open). The page goes in the runtime folder (/tmp without one)
  // where no other user can move what is in it, else in a private folder
  // made for it. The page goes on SIGINT and SIGTERM too.
  void Open(const std::string& address);
  // The page has done its work (the window is open) or the program ends.
  void RemovePage();

 private:
  std::mutex mu_;
  std::string page_;
  std::string madeDir_;  // the folder made for the page, where the usual one was refused
};

// What opens a local file in a browser window: chromium in app mode with a
// private profile folder where installed, else the desktop's opener. The
// profile is the same folder in every run; where that is not a private folder
// of the user's, a fresh one made for this window, which the command removes
// when the browser ends.
struct BrowserCommand {
  std::vector<std::string> args;  // the program first; empty when there is none
  std::string freshProfile;       // the folder made for this window, if one was
};
// The command for file; runtimeDir is the user's runtime folder or empty.
BrowserCommand MakeBrowserCommand(const std::string& file, const std::string& runtimeDir);
// Starts command without waiting for it.
void LaunchBrowser(const BrowserCommand& command);
