// The event stream: everything the program shows in the shell (caption,
// frame, dialog bar, page, pop-up windows, the open box) goes to the shell as
// server-sent events, and a shell that connects is first shown the state as
// it stands. The window has one shell: one that connects takes the place of
// the one before, which waits, still listening, and takes the window back when
// the shell that has it goes. Its watchdog counts the window as closed when no
// shell has listened for a grace period (a reload reconnects well within it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/framework.h"

class EventStream {
 public:
  struct Listener;

  EventStream() = default;
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts the watchdog: once a shell has listened, onClosed runs (once, on
  // the watchdog's thread) when the window has closed. A grace of 0: never.
  void Watch(std::chrono::milliseconds grace, std::function<void()> onClosed);
  // Told, on a server thread, when a shell comes to have the window (true)
  // and when none has it (false); each change once, in order. Set before any
  // shell connects.
  void OnWindow(std::function<void(bool open)> onWindow);
  // True when a shell has listened and none has for the grace, by the
  // framework's clock (AfxGetTickCount).
  bool WindowClosed() const;

  // A shell that connects: it is first shown the state as it stands. The
  // shell before it hears that it was replaced and waits. A shell that only
  // waits (takeWindow false) takes the window only when no shell has it.
  std::shared_ptr<Listener> Connect(bool takeWindow = true);
  // The next events for a listener: waits for some, then a little more so
  // that a burst goes out as one write; a comment line when idle; empty once
  // its stream has ended.
  std::string Next(Listener& listener);
  // The listener's connection has gone: its stream ends at once. When it had
  // the window, the shell that waited last takes it back.
  void Disconnect(Listener& listener);
  // The shell that has the window, as a number that changes whenever another takes it.
  uint64_t WindowShell() const;
  // True while a shell has the window (a waiting one takes it at once when it goes).
  bool WindowOpen() const;
  // Tells the shell that the program has ended (waiting a moment for it to
  // hear it), then ends every stream and the watchdog. Only the first call acts.
  void End();

  // What the shell shows; each is also sent as an event.
  void SetFrame(int width, int height, bool fixedSize);
  void SetCaption(const std::string& caption);
  void AddControl(const ControlInfo& control);
  bool IsButton(int id) const;
  void SetText(int id, const std::string& text);
  void ShowBar(int barId, bool show);
  void SetProgress(int lower, int upper, int pos);
  void SetAccelerators(const AcceleratorTable* table);
  // The page in the view: Navigate sends it there, SetPage notes where the
  // program took it, Shown notes the page the view has loaded.
  void Navigate(const std::string& path);
  void SetPage(const std::string& path);
  void Shown(const std::string& path);
  // True when path is the page the view last loaded, the program has not
  // navigated since, and the program is at work or asks: a window that comes
  // back then is served that page as it stands, since the GUI thread cannot
  // write it now.
  bool ShowsAsItStands(const std::string& path) const;
  void OpenOutside(const std::string& url);
  void Back();
  void Forward();
  void ShowPopup(int window, int x, int y, int width, int height);
  void DestroyPopup(int window);
  void PaintPicture(int window, int x, int y, int width, int height, const std::vector<BYTE>& picture, int srcX,
                    int srcY);
  // The picture a pop-up window shows; false when there is none.
  bool Picture(int window, std::string* bytes) const;
  // The open box (its event), until it closes.
  void ShowModal(const std::string& json);
  void CloseModal(int id);
  // The program is at work on something (a command, a box), or done.
  void SetBusy(bool busy);

 private:
  struct Event {
    uint64_t seq;
    std::string json;
    bool progress;
    int upper;
    int pos;
  };

  void PushLocked(std::string json, bool progress = false, int upper = 0, int pos = 0);
  std::string SnapshotLocked() const;
  bool WindowClosedLocked() const;
  void WaitLocked(Listener* listener);
  void PromoteLocked();
  void RunWatchdog(std::function<void()> onClosed);
  void TellWindow();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> log_;
  uint64_t nextSeq_ = 1;
  Listener* listener_ = nullptr;  // the window's shell
  uint64_t windowShell_ = 0;      // counts the shells that took the window
  std::deque<Listener*> waiting_;  // shells it was taken from, the last one last
  bool everConnected_ = false;
  uint64_t goneAt_ = 0;  // when the last shell went, by AfxGetTickCount
  uint64_t graceMs_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread watchdog_;
  // The window's owner as last told; its own lock keeps the notices in order.
  std::mutex toldMu_;
  std::function<void(bool)> onWindow_;
  bool windowTold_ = false;
  // What a shell that connects now must be shown.
  std::string caption_, frameJson_, accelJson_, page_, modalJson_;
  bool pageShown_ = false;  // page_ is loaded in the view, not only where the program sent it
  std::vector<ControlInfo> controls_;
  std::map<int, std::string> texts_;
  std::map<int, bool> bars_;
  bool busy_ = false;
  int progLower_ = 0, progUpper_ = 100, progPos_ = 0;
  // Pop-up windows: how each is shown and painted, and the picture it shows.
  std::map<int, std::string> popupJson_;
  std::map<int, std::string> paintJson_;
  std::map<int, std::string> pictures_;
  int pictureSeq_ = 0;
};
