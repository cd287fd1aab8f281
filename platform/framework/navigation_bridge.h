// The navigation bridge: turns the addresses of the window into the file URLs
// the view expects and back, and hands each navigation to the GUI thread,
// where the view's OnBeforeNavigate2 runs while the request waits.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/framework/framework.h"

class NavigationBridge {
 public:
  // Where a navigation goes, as the shell sees it.
  struct Target {
    bool navigated = false;
    std::string path;  // below the web folder's address, or an outside address
    bool outside = false;
  };
  struct Outcome {
    bool done = false;  // the GUI thread has finished with it; else nothing else in it counts
    bool viewFound = false;
    BOOL cancel = FALSE;
    Target nav;  // where the program navigated meanwhile
  };

  // activeView: the view that navigations reach; the main window's active view when unset.
  NavigationBridge(const std::string& baseDir, const std::string& webFolder,
                   std::function<CHtmlView*()> activeView);

  const std::string& WebRoot() const { return webRoot_; }
  // "/webcv/"
  const std::string& WebPrefix() const { return webPrefix_; }
  // The view's URL of a normalised path below the web folder.
  std::string UrlOf(const std::string& relative) const { return urlPrefix_ + relative; }
  // Its address, as the shell shows it.
  std::string AddressOf(const std::string& relative) const;
  // The address of a URL the program navigates to; not navigated when the shell cannot show it.
  Target Translate(const std::string& url) const;

  // OnBeforeNavigate2 of the view for url (with a form's posted bytes), on the GUI thread.
  std::shared_ptr<Outcome> Navigate(const std::string& url, const std::string* body);
  // On the GUI thread: a navigation of the program while the view decides on
  // one of the window's is that one's answer; false when none is deciding.
  bool Redirect(const Target& target);
  // The form posted with the navigation the view decides on now (what an open
  // question acts on); empty when none.
  std::string DecidingForm();
  // The view's page has loaded (a normalised path below the web folder).
  void Loaded(const std::string& relative);
  // Nobody waits for the GUI thread any more.
  void Stop();

 private:
  CHtmlView* ActiveView() const;
  bool RunOnGui(const std::function<void()>& fn);
  void SetDecidingForm(const std::string& form);

  const std::function<CHtmlView*()> activeView_;
  const std::string webRoot_;
  const std::string webPrefix_;  // "/webcv/"
  const std::string urlPrefix_;  // "file:///" + baseDir + "/webcv/"
  std::mutex mu_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::string decidingForm_;
  Target* deciding_ = nullptr;  // GUI thread only
};
