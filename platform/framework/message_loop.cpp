// The GUI thread's message queue, its timers and the application object's loop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/framework/framework.h"

namespace {
// One queued item: a posted message, or, with WM_APP_TASK, a task to run on the GUI thread.
struct QueuedMessage {
  MSG msg;
  std::function<void()> task;
};

// A repeating timer. due is the tick at which it next fires; after firing it is next due elapse
// milliseconds after the tick it was taken at, so a late timer does not fire in a burst.
struct Timer {
  CWnd* wnd;
  UINT_PTR id;
  UINT elapse;
  uint64_t due;
};

std::mutex g_queueLock;
std::condition_variable g_queueReady;
std::deque<QueuedMessage> g_queue;
std::vector<Timer> g_timers;  // under g_queueLock
// When set, AfxGetTickCount uses it in place of the steady clock.
std::function<uint64_t()> g_tickSource;

uint64_t SteadyMilliseconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// With the lock held: a message from the queue, else WM_TIMER of the timer most
// overdue (as on the platform, timers come only when the queue is empty).
bool TakeLocked(MSG* msg, std::function<void()>* task) {
  if (!g_queue.empty()) {
    *msg = g_queue.front().msg;
    *task = std::move(g_queue.front().task);
    g_queue.pop_front();
    return true;
  }
  const uint64_t now = AfxGetTickCount();
  // Among the due timers, the one with the earliest due time wins. With timers due at 100 and 90
  // and now at 120, the one due at 90 fires first; on a tie, the first in the list wins.
  Timer* next = nullptr;
  for (Timer& t : g_timers)
    if (t.due <= now && (!next || t.due < next->due)) next = &t;
  if (!next) return false;
  *msg = MSG{next->wnd->m_hWnd, WM_TIMER, next->id, 0};
  *task = nullptr;
  // Rescheduled from now: elapse 50, taken at tick 120, is next due at 170.
  next->due = now + next->elapse;
  return true;
}

void Post(QueuedMessage m) {
  {
    std::lock_guard<std::mutex> lock(g_queueLock);
    g_queue.push_back(std::move(m));
  }
  // The notify comes after the lock is released, so the woken GUI thread can take the lock at
  // once.
  g_queueReady.notify_one();
}

bool QueueEmpty() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  return g_queue.empty();
}
}  // namespace

void AfxPostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  Post({MSG{nullptr, message, wParam, lParam}, nullptr});
}

void AfxPostTask(std::function<void()> fn) { Post({MSG{nullptr, WM_APP_TASK, 0, 0}, std::move(fn)}); }

void AfxPostQuitMessage(int exitCode) { AfxPostMessage(WM_QUIT, static_cast<WPARAM>(exitCode)); }

// Blocks until a message or a due timer is available. With no timers it sleeps until something is
// posted; otherwise it sleeps until the earliest due time. It checks again after each wake, since
// a notify or a spurious wake can come early.
void AfxGetMessage(MSG* msg, std::function<void()>* task) {
  std::unique_lock<std::mutex> lock(g_queueLock);
  while (!TakeLocked(msg, task)) {
    uint64_t next = UINT64_MAX;
    for (const Timer& t : g_timers) next = std::min(next, t.due);
    if (next == UINT64_MAX) {
      g_queueReady.wait(lock);
    } else {
      const uint64_t now = AfxGetTickCount();
      // A timer that is already due gives a zero wait, which just loops back to TakeLocked.
      g_queueReady.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0));
    }
  }
}

// Never blocks; returns FALSE when nothing is queued and no timer is due.
BOOL AfxPeekMessage(MSG* msg, std::function<void()>* task) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  return TakeLocked(msg, task);
}

void AfxResetMessageQueue() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  g_queue.clear();
  g_timers.clear();
}

uint64_t AfxGetTickCount() { return g_tickSource ? g_tickSource() : SteadyMilliseconds(); }

void AfxSetTickSource(std::function<uint64_t()> now) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  g_tickSource = std::move(now);
}

// Setting an existing window and id pair restarts that timer with the new elapse, without adding a
// second entry.
void AfxSetTimer(CWnd* wnd, UINT_PTR id, UINT elapse) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  const uint64_t due = AfxGetTickCount() + elapse;
  for (Timer& t : g_timers) {
    if (t.wnd == wnd && t.id == id) {
      t = Timer{wnd, id, elapse, due};
      return;
    }
  }
  g_timers.push_back(Timer{wnd, id, elapse, due});
  // Wakes a waiting AfxGetMessage so that it recomputes its sleep for the new timer.
  g_queueReady.notify_one();
}

BOOL AfxKillTimer(CWnd* wnd, UINT_PTR id) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  for (auto it = g_timers.begin(); it != g_timers.end(); ++it) {
    if (it->wnd == wnd && it->id == id) {
      g_timers.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}

void AfxKillTimers(CWnd* wnd) {
  std::lock_guard<std::mutex> lock(g_queueLock);
  std::erase_if(g_timers, [wnd](const Timer& t) { return t.wnd == wnd; });
}

// Returns FALSE only for WM_QUIT, which ends Run. The host is marked busy around every other
// message.
BOOL CWinApp::PumpMessage() {
  MSG msg;
  std::function<void()> task;
  AfxGetMessage(&msg, &task);
  if (msg.message == WM_QUIT) return FALSE;
  if (FrameworkHost* host = AfxGetHost()) host->SetBusy(true);
  if (msg.message == WM_APP_TASK) {
    // A task posted empty is taken and dropped.
    if (task) task();
  } else if (!PreTranslateMessage(&msg)) {
    DispatchAppMessage(msg);
  }
  // Asked again: the message may have taken the host away.
  if (FrameworkHost* host = AfxGetHost()) host->SetBusy(false);
  return TRUE;
}

BOOL CWinApp::PreTranslateMessage(MSG* msg) {
  return m_pMainWnd ? m_pMainWnd->PreTranslateMessage(msg) : FALSE;
}

void CWinApp::DispatchAppMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_COMMAND:
      // Only the low 16 bits of wParam carry the command id.
      if (m_pMainWnd) m_pMainWnd->RouteCommand(static_cast<UINT>(msg.wParam & 0xFFFF));
      else OnCmdMsg(static_cast<UINT>(msg.wParam & 0xFFFF));
      break;
    case WM_CLOSE:
      if (m_pMainWnd) m_pMainWnd->OnClose();
      break;
    case WM_TIMER:
      // The window may have gone since the timer was due.
      if (CWnd* wnd = AfxWindowFromHandle(msg.hwnd)) wnd->OnTimer(static_cast<UINT_PTR>(msg.wParam));
      break;
    default:
      break;  // keys that no accelerator takes belong to the browser
  }
}

// Calls OnIdle with a rising count while the queue is empty and OnIdle asks for more, then blocks
// in PumpMessage. Due timers do not count as queued, so an OnIdle that keeps returning true delays
// them.
int CWinApp::Run() {
  for (;;) {
    // Idle work until it is done or a message arrives.
    for (LONG count = 0; QueueEmpty() && OnIdle(count); ++count) {
    }
    if (!PumpMessage()) return ExitInstance();
  }
}

// Returns 1 when there is no application object. A failing InitInstance still runs ExitInstance.
int AfxWinMain(int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  app->SetCommandLine(argc, argv);
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
