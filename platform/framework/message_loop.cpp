// The GUI thread's message queue and the application object's loop.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/framework/framework.h"

namespace {
struct QueuedMessage {
  MSG msg;
  std::function<void()> task;
};

std::mutex g_queueLock;
std::condition_variable g_queueReady;
std::deque<QueuedMessage> g_queue;

void Post(QueuedMessage m) {
  {
    std::lock_guard<std::mutex> lock(g_queueLock);
    g_queue.push_back(std::move(m));
  }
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

void AfxGetMessage(MSG* msg, std::function<void()>* task) {
  std::unique_lock<std::mutex> lock(g_queueLock);
  g_queueReady.wait(lock, [] { return !g_queue.empty(); });
  *msg = g_queue.front().msg;
  *task = std::move(g_queue.front().task);
  g_queue.pop_front();
}

void AfxResetMessageQueue() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  g_queue.clear();
}

BOOL CWinApp::PumpMessage() {
  MSG msg;
  std::function<void()> task;
  AfxGetMessage(&msg, &task);
  if (msg.message == WM_QUIT) return FALSE;
  if (msg.message == WM_APP_TASK) {
    if (task) task();
    return TRUE;
  }
  if (!PreTranslateMessage(&msg)) DispatchAppMessage(msg);
  return TRUE;
}

BOOL CWinApp::PreTranslateMessage(MSG* msg) {
  return m_pMainWnd ? m_pMainWnd->PreTranslateMessage(msg) : FALSE;
}

void CWinApp::DispatchAppMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_COMMAND:
      if (m_pMainWnd) m_pMainWnd->RouteCommand(static_cast<UINT>(msg.wParam & 0xFFFF));
      else OnCmdMsg(static_cast<UINT>(msg.wParam & 0xFFFF));
      break;
    case WM_CLOSE:
      if (m_pMainWnd) m_pMainWnd->OnClose();
      break;
    default:
      break;  // keys that no accelerator takes belong to the browser
  }
}

int CWinApp::Run() {
  for (;;) {
    // Idle work until it is done or a message arrives.
    for (LONG count = 0; QueueEmpty() && OnIdle(count); ++count) {
    }
    if (!PumpMessage()) return ExitInstance();
  }
}

int AfxWinMain(int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  app->SetCommandLine(argc, argv);
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
