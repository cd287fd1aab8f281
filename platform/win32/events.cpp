#include "platform/win32/win32.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace {

thread_local DWORD t_lastError = 0;
std::atomic<bool> g_instantTimeouts{false};

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<Win32Object*>& Registry() {
  static std::unordered_set<Win32Object*> r;
  return r;
}

// Whether a waiter may spin: only while the process has another CPU on which the
// setter can run. On one CPU a spinning waiter burns the time its setter needs.
bool MaySpin() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

// An event that hands over quickly: with more than one CPU, waiters spin briefly
// before they sleep.
class Event : public Win32Object {
 public:
  Event(bool manualReset, bool initial) : manual_(manualReset), signalled_(initial) {}

  void Set() {
    // seq_cst on both sides: the store must not pass the load of the sleeper
    // count, or a waiter registering just then would miss its wake-up.
    signalled_.store(true, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    }
  }
  void Reset() { signalled_.store(false, std::memory_order_release); }

  DWORD Wait(DWORD ms) {
    if (TryTake()) return WAIT_OBJECT_0;
    if (ms == 0 || (ms != INFINITE && g_instantTimeouts.load())) return WAIT_TIMEOUT;
    for (int i = 0, spins = MaySpin() ? 4000 : 0; i < spins; ++i) {
      if (TryTake()) return WAIT_OBJECT_0;
      if (i > 2000)
        std::this_thread::yield();
      else
        __builtin_ia32_pause();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    bool taken;
    if (ms == INFINITE) {
      cv_.wait(lock, [&] { return TryTake(); });
      taken = true;
    } else {
      taken = cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return TryTake(); });
    }
    sleepers_.fetch_sub(1, std::memory_order_acq_rel);
    return taken ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

 private:
  bool TryTake() {
    if (manual_) return signalled_.load(std::memory_order_acquire);
    // Look before the compare-and-swap so spinning waiters only read the line.
    if (!signalled_.load(std::memory_order_relaxed)) return false;
    bool expected = true;
    return signalled_.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
  }

  const bool manual_;
  std::atomic<bool> signalled_;
  std::atomic<int> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

HANDLE Win32RegisterObject(Win32Object* object) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(object);
  return object;
}

int Win32OpenHandleCount() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return static_cast<int>(Registry().size());
}

void Win32SetInstantTimeouts(bool on) { g_instantTimeouts.store(on); }
bool Win32InstantTimeouts() { return g_instantTimeouts.load(); }

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, const char*) {
  return Win32RegisterObject(new Event(manualReset != 0, initialState != 0));
}

BOOL SetEvent(HANDLE event) {
  auto* e = dynamic_cast<Event*>(static_cast<Win32Object*>(event));
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto* e = dynamic_cast<Event*>(static_cast<Win32Object*>(event));
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  auto* e = dynamic_cast<Event*>(static_cast<Win32Object*>(object));
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return e->Wait(milliseconds);
}

BOOL CloseHandle(HANDLE object) {
  auto* o = static_cast<Win32Object*>(object);
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (!o || Registry().erase(o) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete o;
  return TRUE;
}
