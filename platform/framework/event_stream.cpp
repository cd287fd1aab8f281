/*
 * Holds the window's state and a numbered log of JSON events for the browser shells that read it
 * as a server-sent event stream, where each event goes out as a "data:" line. Every setter changes
 * the state and appends to the log under mu_, and Next, called in a loop for each connected
 * Listener, blocks until that listener has news. The news is either what it is told (a snapshot of
 * the state, or a notice that another shell holds the window) or the log entries after its cursor,
 * sent together in batches. One listener holds the window and the others wait, up to a limit;
 * Disconnect hands the window to the newest waiting shell. End announces the end and wakes every
 * reader, and the watchdog calls back once the window has been gone for the grace period.
 */
#include "platform/framework/event_stream.h"

#include <algorithm>

#include "platform/framework/json_writer.h"

using Clock = std::chrono::steady_clock;

namespace {
// The oldest events are dropped past this count. A listener whose cursor falls behind the front
// skips them, but the state they set still reaches new shells through the snapshot.
constexpr size_t kMaxLoggedEvents = 4096;
// When nothing happens for this long, Next returns an SSE comment line, which keeps the connection
// alive without an event.
constexpr auto kIdle = std::chrono::seconds(15);
// Events are sent at least this far apart, so a burst of changes reaches a shell as one batch.
constexpr auto kBatchGap = std::chrono::milliseconds(30);
constexpr auto kEndedDelivery = std::chrono::seconds(2);
// How often the watchdog looks at the clock while the window is gone: the
// clock may be a test's, so it never sleeps through the grace.
constexpr auto kWatchdogLook = std::chrono::milliseconds(100);
// Each shell that waits holds a stream thread of the server: with the shell
// that has the window and a reload's, they stay within those kept for streams.
constexpr size_t kMaxWaitingShells = 4;

// A blank line ends one SSE event, so the result of several calls can be joined into a single
// write.
std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

JsonObject EventOf(const char* type) { return JsonObject().Add("t", type); }

std::string ControlJson(const ControlInfo& c) {
  // c.kind is used directly as the index into this array, so the names follow the order of its
  // values.
  static const char* const kKinds[] = {"button", "static", "progress"};
  return EventOf("control")
      .Add("bar", c.barId)
      .Add("id", c.id)
      .Add("kind", kKinds[c.kind])
      .Add("text", c.text)
      .Add("x", c.x)
      .Add("y", c.y)
      .Add("width", c.width)
      .Add("height", c.height)
      .Add("sunken", c.sunken)
      .str();
}

std::string ProgressJson(int lower, int upper, int pos) {
  return EventOf("progress").Add("lower", lower).Add("upper", upper).Add("pos", pos).str();
}
std::string TextJson(int id, const std::string& text) { return EventOf("text").Add("id", id).Add("text", text).str(); }
std::string CaptionJson(const std::string& text) { return EventOf("caption").Add("text", text).str(); }
std::string BarJson(int id, bool show) { return EventOf("bar").Add("id", id).Add("show", show).str(); }
std::string NavigateJson(const std::string& path) { return EventOf("navigate").Add("path", path).str(); }
std::string BusyJson(bool busy) { return EventOf("busy").Add("on", busy).str(); }
std::string ReplacedJson(bool waits) { return EventOf("replaced").Add("waits", waits).str(); }
}  // namespace

// One of these exists for each connected shell. Connect returns it shared, and Next and Disconnect
// take it by reference.
struct EventStream::Listener {
  // The sequence number of the last log event this listener has been sent; only later events go
  // out.
  uint64_t cursor = 0;
  // What it hears before the events of the log: the state as it stood when
  // it connected or took the window back, or that another shell has it.
  std::string told;
  bool waiting = false;  // another shell has the window: the log is not for it
  bool over = false;     // its stream ends once it has heard what it is told
  // Next waits until kBatchGap after this time. Its zero initial value makes the first batch go at
  // once.
  Clock::time_point lastSent{};
};

EventStream::~EventStream() { End(); }

// For example, if the last logged event is a progress event with upper 100 and pos 30, a new one
// with pos 50 replaces it. A new one with pos 10 is logged alongside it instead.
void EventStream::PushLocked(std::string json, bool progress, int upper, int pos) {
  // A bar that only grows keeps one pending event; a reset starts a new one,
  // so a shell that lags still sees the bar fill before it empties.
  if (progress && !log_.empty() && log_.back().progress && log_.back().upper == upper && log_.back().pos <= pos)
    log_.pop_back();
  log_.push_back({nextSeq_++, std::move(json), progress, upper, pos});
  while (log_.size() > kMaxLoggedEvents) log_.pop_front();
  // This wakes readers blocked in Next, End's wait and the watchdog, since all of them wait on
  // changed_.
  changed_.notify_all();
}

// Replays the whole state in order: frame, caption, controls, texts, bars, progress, keys, page,
// popups each with their last paint, box, busy and ended. A shell that hears only this can rebuild
// the window.
std::string EventStream::SnapshotLocked() const {
  std::string out;
  if (!frameJson_.empty()) out += Data(frameJson_);
  out += Data(CaptionJson(caption_));
  for (const ControlInfo& c : controls_) out += Data(ControlJson(c));
  for (const auto& [id, text] : texts_) out += Data(TextJson(id, text));
  for (const auto& [id, show] : bars_) out += Data(BarJson(id, show));
  out += Data(ProgressJson(progLower_, progUpper_, progPos_));
  if (!accelJson_.empty()) out += Data(accelJson_);
  if (!page_.empty()) {
    // The page of the open box is served at once, as it stands: the shell shows it first, then the box.
    JsonObject navigate = EventOf("navigate").Add("path", page_);
    if (pageShown_ && !modalJson_.empty()) navigate.Add("beforeBox", true);
    out += Data(navigate.str());
  }
  for (const auto& [id, json] : popupJson_) {
    out += Data(json);
    if (auto it = paintJson_.find(id); it != paintJson_.end()) out += Data(it->second);
  }
  if (!modalJson_.empty()) out += Data(modalJson_);
  if (busy_) out += Data(BusyJson(true));
  if (ended_) out += Data(EventOf("ended").str());
  return out;
}

// A shell that does not ask for the window while another holds it is made to wait. Otherwise it
// gets the snapshot and a cursor at the last logged event, so events already in the snapshot are
// not sent twice. Once the stream has ended, it hears the snapshot with "ended" but does not take
// the window.
std::shared_ptr<EventStream::Listener> EventStream::Connect(bool takeWindow) {
  auto listener = std::make_shared<Listener>();
  std::unique_lock<std::mutex> lock(mu_);
  everConnected_ = true;
  if (!takeWindow && listener_ && !ended_) {
    WaitLocked(listener.get());
  } else {
    listener->told = SnapshotLocked();
    listener->cursor = nextSeq_ - 1;
    if (!ended_) {
      // The shell that held the window moves to the waiting list and hears that it was replaced.
      if (listener_) WaitLocked(listener_);
      listener_ = listener.get();
      // Counts handovers, so a caller comparing WindowShell values can tell that the holder
      // changed.
      ++windowShell_;
    }
  }
  changed_.notify_all();
  lock.unlock();
  // Called after unlocking because TellWindow takes toldMu_ and then mu_; calling it with mu_ held
  // would block on mu_.
  TellWindow();
  return listener;
}

void EventStream::WaitLocked(Listener* l) {
  l->waiting = true;
  l->told = Data(ReplacedJson(true));
  waiting_.push_back(l);
  // With five waiting shells, the first to wait is dropped. It hears "replaced" with waits false
  // and is marked over, so its stream ends after that.
  if (waiting_.size() > kMaxWaitingShells) {
    Listener* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->told = Data(ReplacedJson(false));
    oldest->over = true;
  }
}

// Requires a non-empty waiting_. The shell that waited last takes the window, hears "resumed" and
// then a full snapshot, and skips the log up to now.
void EventStream::PromoteLocked() {
  listener_ = waiting_.back();
  ++windowShell_;
  waiting_.pop_back();
  listener_->waiting = false;
  listener_->told = Data(EventOf("resumed").str()) + SnapshotLocked();
  listener_->cursor = nextSeq_ - 1;
}

// Returns an empty string when the listener is over or the stream is stopping with nothing left to
// tell; the caller can end the stream then.
std::string EventStream::Next(Listener& l) {
  std::unique_lock<std::mutex> lock(mu_);
  auto pending = [&] {
    return !l.told.empty() || l.over || stopping_ || (!l.waiting && !log_.empty() && log_.back().seq > l.cursor);
  };
  // A waiting listener ignores the log: only what it is told can wake it.
  if (!changed_.wait_for(lock, kIdle, pending)) return ": idle\n\n";
  // What it is told comes first; then its stream ends if it is over.
  std::string out;
  auto tell = [&] {
    out.swap(l.told);
    if (!out.empty()) changed_.notify_all();  // End waits until every shell has heard it
    return !out.empty() || l.over || stopping_;
  };
  if (tell()) return out;
  // For example, if the last batch went at 100 ms and an event arrives at 110 ms, the next batch
  // leaves at 130 ms with everything logged by then. A told message or a stop cuts the wait short.
  changed_.wait_until(lock, l.lastSent + kBatchGap, [&] { return stopping_ || l.over || !l.told.empty(); });
  if (tell()) return out;
  for (const Event& e : log_) {
    if (e.seq <= l.cursor) continue;
    out += Data(e.json);
    l.cursor = e.seq;
  }
  l.lastSent = Clock::now();
  // End waits for the holder's cursor to pass the "ended" event, so it must hear of each advance.
  changed_.notify_all();
  return out;
}

// Marks the listener over and forgets what it had not yet heard, so a Next still running for it
// returns. It can be called for the holder, for a waiting shell, or for one already dropped.
void EventStream::Disconnect(Listener& l) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    l.over = true;
    l.told.clear();
    std::erase(waiting_, &l);
    if (listener_ == &l) {
      listener_ = nullptr;
      // goneAt_ starts the grace period that WindowClosedLocked measures.
      if (waiting_.empty()) goneAt_ = AfxGetTickCount();
      else PromoteLocked();
    }
    changed_.notify_all();
  }
  // TellWindow runs once mu_ is released.
  TellWindow();
}

void EventStream::OnWindow(std::function<void(bool open)> onWindow) {
  std::lock_guard<std::mutex> told(toldMu_);
  onWindow_ = std::move(onWindow);
}

// Under its own lock, so that notices of changes that race go out in order and the last tells the state.
void EventStream::TellWindow() {
  // windowTold_ keeps the last state reported, so onWindow_ runs only on a change. It runs under
  // toldMu_, so it must not call TellWindow or OnWindow.
  std::lock_guard<std::mutex> told(toldMu_);
  const bool open = WindowOpen();
  if (open == windowTold_) return;
  windowTold_ = open;
  if (onWindow_) onWindow_(open);
}

bool EventStream::WindowOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listener_ != nullptr;
}

uint64_t EventStream::WindowShell() const {
  std::lock_guard<std::mutex> lock(mu_);
  return windowShell_;
}

// A second call returns at once. The holder reads "ended" from the log, and each waiting shell
// gets it added to what it is told. After at most kEndedDelivery, stopping_ makes every Next
// return.
void EventStream::End() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    PushLocked(EventOf("ended").str());
    const uint64_t endedSeq = nextSeq_ - 1;
    for (Listener* l : waiting_) l->told += Data(EventOf("ended").str());
    // The shells hear that the program has ended, unless they do not listen.
    changed_.wait_for(lock, kEndedDelivery, [&] {
      return (!listener_ || listener_->cursor >= endedSeq) &&
             std::all_of(waiting_.begin(), waiting_.end(), [](const Listener* l) { return l->told.empty(); });
    });
    stopping_ = true;
    changed_.notify_all();
  }
  // onClosed can call End from the watchdog thread itself, and a thread cannot join itself.
  if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
}

// A grace of zero or less starts no watchdog and leaves graceMs_ at 0, so WindowClosed stays
// false.
void EventStream::Watch(std::chrono::milliseconds grace, std::function<void()> onClosed) {
  if (grace.count() <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    graceMs_ = static_cast<uint64_t>(grace.count());
  }
  watchdog_ = std::thread([this, onClosed = std::move(onClosed)] { RunWatchdog(onClosed); });
}

bool EventStream::WindowClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return WindowClosedLocked();
}

// For example, with a grace of 5000 and goneAt_ at 10000, a tick count of 14000 is not closed yet,
// while 15000 is. A shell must have connected at least once.
bool EventStream::WindowClosedLocked() const {
  return graceMs_ > 0 && everConnected_ && !listener_ && AfxGetTickCount() - goneAt_ >= graceMs_;
}

// Sleeps while no shell has ever connected or one holds the window. During the grace period it
// checks every kWatchdogLook. It calls onClosed at most once, outside the lock, then exits;
// stopping_ ends the loop without a call.
void EventStream::RunWatchdog(std::function<void()> onClosed) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!everConnected_ || listener_) {
      changed_.wait(lock);
    } else if (!WindowClosedLocked()) {
      changed_.wait_for(lock, kWatchdogLook);
    } else {
      lock.unlock();
      onClosed();
      return;
    }
  }
}

void EventStream::SetFrame(int width, int height, bool fixedSize) {
  std::lock_guard<std::mutex> lock(mu_);
  // Kept so the snapshot can replay it; the same holds for the caption, texts, bars, progress and
  // keys below.
  frameJson_ = EventOf("frame").Add("width", width).Add("height", height).Add("fixed", fixedSize).str();
  PushLocked(frameJson_);
}

void EventStream::SetCaption(const std::string& caption) {
  std::lock_guard<std::mutex> lock(mu_);
  caption_ = caption;
  PushLocked(CaptionJson(caption_));
}

void EventStream::AddControl(const ControlInfo& control) {
  std::lock_guard<std::mutex> lock(mu_);
  controls_.push_back(control);
  PushLocked(ControlJson(control));
}

// A linear scan; a control added twice is found by its first match.
bool EventStream::IsButton(int id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const ControlInfo& c : controls_)
    if (c.id == id && c.kind == ControlInfo::kButton) return true;
  return false;
}

void EventStream::SetText(int id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the last text for each id is kept for the snapshot, while every change is still logged.
  texts_[id] = text;
  PushLocked(TextJson(id, text));
}

void EventStream::ShowBar(int barId, bool show) {
  std::lock_guard<std::mutex> lock(mu_);
  bars_[barId] = show;
  PushLocked(BarJson(barId, show));
}

void EventStream::SetProgress(int lower, int upper, int pos) {
  std::lock_guard<std::mutex> lock(mu_);
  progLower_ = lower;
  progUpper_ = upper;
  progPos_ = pos;
  // The extra arguments let PushLocked merge this event with a pending progress event.
  PushLocked(ProgressJson(lower, upper, pos), true, upper, pos);
}

void EventStream::SetAccelerators(const AcceleratorTable* table) {
  JsonArray keys;
  // A null table sends an empty key list. Only the shift, control and alt bits are kept from
  // fVirt.
  for (int i = 0; table && i < table->count; ++i) {
    const ACCEL& a = table->entries[i];
    keys.Add(JsonObject().Add("vk", static_cast<int>(a.key)).Add("mods", static_cast<int>(a.fVirt & (FSHIFT | FCONTROL | FALT))));
  }
  std::lock_guard<std::mutex> lock(mu_);
  accelJson_ = EventOf("accel").Add("keys", keys).str();
  PushLocked(accelJson_);
}

void EventStream::Navigate(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  page_ = path;
  pageShown_ = false;
  PushLocked(NavigateJson(path));
}

// Records the page for later snapshots without logging a navigate event; Shown below also marks it
// as displayed.
void EventStream::SetPage(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  page_ = path;
  pageShown_ = false;
}

void EventStream::Shown(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  page_ = path;
  pageShown_ = true;
}

// True only for the page that was shown while a box is open or the program is busy.
bool EventStream::ShowsAsItStands(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return pageShown_ && path == page_ && (busy_ || !modalJson_.empty());
}

// Open, back and forward are only logged and not part of the snapshot, so a shell that connects
// later never gets them.
void EventStream::OpenOutside(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  PushLocked(EventOf("open").Add("url", url).str());
}

void EventStream::Back() {
  std::lock_guard<std::mutex> lock(mu_);
  PushLocked(EventOf("back").str());
}

void EventStream::Forward() {
  std::lock_guard<std::mutex> lock(mu_);
  PushLocked(EventOf("forward").str());
}

void EventStream::ShowPopup(int window, int x, int y, int width, int height) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each popup keeps only its latest placement, which the snapshot replays.
  std::string& json = popupJson_[window];
  json = EventOf("popup").Add("id", window).Add("x", x).Add("y", y).Add("width", width).Add("height", height).str();
  PushLocked(json);
}

void EventStream::DestroyPopup(int window) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown window leaves no "popup-gone" event in the log.
  if (!popupJson_.erase(window)) return;
  paintJson_.erase(window);
  pictures_.erase(window);
  PushLocked(EventOf("popup-gone").Add("id", window).str());
}

void EventStream::PaintPicture(int window, int x, int y, int width, int height, const std::vector<BYTE>& picture,
                               int srcX, int srcY) {
  std::lock_guard<std::mutex> lock(mu_);
  // Paints for a window without a popup are dropped; the bytes are kept for Picture to serve.
  if (!popupJson_.count(window)) return;
  pictures_[window].assign(picture.begin(), picture.end());
  // A new address for every picture, so that the browser never shows an old one.
  std::string& json = paintJson_[window];
  json = EventOf("paint")
             .Add("id", window)
             .Add("x", x)
             .Add("y", y)
             .Add("width", width)
             .Add("height", height)
             .Add("srcX", srcX)
             .Add("srcY", srcY)
             .Add("src", "/shell/picture/" + std::to_string(window) + "?v=" + std::to_string(++pictureSeq_))
             .str();
  PushLocked(json);
}

// Copies the bytes of the window's last picture; false when it has none.
bool EventStream::Picture(int window, std::string* bytes) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pictures_.find(window);
  if (it == pictures_.end()) return false;
  *bytes = it->second;
  return true;
}

void EventStream::ShowModal(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  // The box stays in the snapshot until CloseModal clears it.
  modalJson_ = json;
  PushLocked(json);
}

void EventStream::SetBusy(bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  // Setting the same value twice logs nothing.
  if (busy_ == busy) return;
  busy_ = busy;
  PushLocked(BusyJson(busy));
}

void EventStream::CloseModal(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Any open box is cleared whatever its id; the id only goes into the event.
  modalJson_.clear();
  PushLocked(EventOf("modal-closed").Add("id", id).str());
}
