/*
 * Maps between the window's addresses and the view's file URLs, and runs each navigation's
 * OnBeforeNavigate2 on the GUI thread while the calling thread waits. Navigate posts a task
 * through RunOnGui and blocks until the task has run or Stop is called. During the task, deciding_
 * points at the outcome's target, so Redirect can record where the program navigated instead,
 * while DecidingForm gives the posted form to other threads under the mutex. Outcomes are shared
 * pointers held by both the task and the caller.
 */
#include "platform/framework/navigation_bridge.h"

#include "platform/framework/web_paths.h"

NavigationBridge::NavigationBridge(const std::string& baseDir, const std::string& webFolder,
                                   std::function<CHtmlView*()> activeView)
    : activeView_(std::move(activeView)),
      webRoot_(baseDir + "/" + webFolder),
      webPrefix_("/" + webFolder + "/"),
      urlPrefix_("file:///" + baseDir + "/" + webFolder + "/") {}

CHtmlView* NavigationBridge::ActiveView() const {
  if (activeView_) return activeView_();
  CFrameWnd* frame = AfxGetMainWnd();
  return frame ? dynamic_cast<CHtmlView*>(frame->GetActiveView()) : nullptr;
}

std::string NavigationBridge::AddressOf(const std::string& relative) const {
  return webPrefix_ + PercentEncodePath(relative);
}

NavigationBridge::Target NavigationBridge::Translate(const std::string& url) const {
  Target t;
  t.navigated = true;
  std::string relative;
  // There are three cases: the view's own URL prefix, a path inside the web root, or an http(s)
  // address passed on as outside. Anything else, or a prefixed path that fails to normalise, is
  // not navigated.
  if (url.rfind(urlPrefix_, 0) == 0) {
    if (NormaliseWebPath(url.substr(urlPrefix_.size()), &relative)) t.path = AddressOf(relative);
  } else if (RelativePathInsideRoot(webRoot_, url, &relative)) {
    t.path = AddressOf(relative);
  } else if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
    t.path = url;
    t.outside = true;
  }
  if (t.path.empty()) t.navigated = false;  // a place the shell cannot show
  return t;
}

// Runs fn on the GUI thread and waits for it; false when the bridge stops first.
bool NavigationBridge::RunOnGui(const std::function<void()>& fn) {
  // done is shared because the task may finish after this wait has given up on Stop; the task
  // still uses this bridge when it runs.
  auto done = std::make_shared<bool>(false);
  AfxPostTask([this, fn, done] {
    fn();
    std::lock_guard<std::mutex> lock(mu_);
    *done = true;
    done_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return *done || stopping_; });
  return *done;
}

std::shared_ptr<NavigationBridge::Outcome> NavigationBridge::Navigate(const std::string& url, const std::string* body) {
  auto outcome = std::make_shared<Outcome>();
  std::string posted = body ? *body : std::string();
  outcome->done = RunOnGui([this, outcome, url, posted] {
    CHtmlView* view = ActiveView();
    if (!view) return;
    outcome->viewFound = true;
    CByteArray data;
    for (char c : posted) data.Add(static_cast<BYTE>(c));
    // Non-empty form bytes end with a NUL.
    if (!posted.empty()) data.Add(0);
    deciding_ = &outcome->nav;
    SetDecidingForm(posted);
    view->OnBeforeNavigate2(url.c_str(), 0, nullptr, data, nullptr, &outcome->cancel);
    SetDecidingForm({});
    deciding_ = nullptr;
  });
  return outcome;
}

void NavigationBridge::SetDecidingForm(const std::string& form) {
  std::lock_guard<std::mutex> lock(mu_);
  decidingForm_ = form;
}

std::string NavigationBridge::DecidingForm() {
  std::lock_guard<std::mutex> lock(mu_);
  return decidingForm_;
}

bool NavigationBridge::Redirect(const Target& target) {
  if (!deciding_) return false;
  *deciding_ = target;
  return true;
}

void NavigationBridge::Loaded(const std::string& relative) {
  const std::string url = UrlOf(relative);
  AfxPostTask([this, url] {
    if (CHtmlView* view = ActiveView()) {
      view->OnNavigateComplete2(url.c_str());
      view->OnDocumentComplete(url.c_str());
    }
  });
}

void NavigationBridge::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  done_.notify_all();
}
