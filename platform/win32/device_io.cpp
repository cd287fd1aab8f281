// Device handles and overlapped I/O over the installed device driver.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/win32/win32.h"

namespace {

// Read through Win32InstalledDeviceDriver, which returns a copy of the shared_ptr, so a driver
// replaced meanwhile stays alive through a call already using it.
std::mutex g_driverMutex;
std::shared_ptr<Win32DeviceDriver> g_driver;

// The acquire load pairs with the completion's release store, so once the status is no longer
// STATUS_PENDING, the InternalHigh written before it is visible.
ULONG_PTR LoadStatus(OVERLAPPED* ov) { return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire); }

// The requests of one handle that have not finished completing. A request
// leaves the set only after its completion has set the event, so whoever
// waits for it may then release the OVERLAPPED, the event and the buffer.
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<OVERLAPPED*> requests;

  bool Contains(OVERLAPPED* ov) const { return std::find(requests.begin(), requests.end(), ov) != requests.end(); }
};

// The object behind a device HANDLE. inFlight_ is shared with each completion, which still touches
// the set after erasing its request, possibly while the destructor is returning; the shared_ptr
// keeps the set alive until then.
class DeviceFile : public Win32Object {
 public:
  explicit DeviceFile(std::unique_ptr<Win32DeviceHandle> handle)
      : handle_(std::move(handle)), inFlight_(std::make_shared<InFlight>()) {}

  // Closing a handle ends its requests first, as the platform does.
  ~DeviceFile() override {
    handle_->Cancel();
    std::unique_lock<std::mutex> lock(inFlight_->mutex);
    inFlight_->changed.wait(lock, [&] { return inFlight_->requests.empty(); });
  }

  Win32DeviceHandle& handle() { return *handle_; }

  // Marks the request pending and registers it before start, so a completion that runs inside
  // start finds it in the set. If the request is still in the set afterwards, the caller gets
  // ERROR_IO_PENDING; otherwise it finished at once and Finish reports it. A null OVERLAPPED is
  // rejected.
  template <typename Start>
  BOOL Begin(OVERLAPPED* ov, DWORD* bytes, Start start) {
    if (bytes) *bytes = 0;
    if (!ov) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Clearing the event first keeps a signal left from earlier use from reporting this request as
    // done.
    if (ov->hEvent) ResetEvent(ov->hEvent);
    ov->InternalHigh = 0;
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(STATUS_PENDING, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(inFlight_->mutex);
      inFlight_->requests.push_back(ov);
    }
    std::shared_ptr<InFlight> state = inFlight_;
    start([state, ov](DWORD error, DWORD n) {
      // The order is byte count, then status, then event, and removal last, so anyone woken by the
      // event or by the removal reads final values.
      ov->InternalHigh = n;
      std::atomic_ref<ULONG_PTR>(ov->Internal).store(error, std::memory_order_release);
      if (ov->hEvent) SetEvent(ov->hEvent);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->requests.erase(std::find(state->requests.begin(), state->requests.end(), ov));
      }
      state->changed.notify_all();
    });
    {
      std::lock_guard<std::mutex> lock(inFlight_->mutex);
      if (inFlight_->Contains(ov)) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
      }
    }
    return Finish(ov, bytes);
  }

  // Without wait, ERROR_IO_INCOMPLETE is returned only while the status is still pending. Once the
  // status is set, this waits out the short remainder until removal. A request not in the set goes
  // straight to Finish.
  BOOL Result(OVERLAPPED* ov, DWORD* bytes, bool wait) {
    {
      std::unique_lock<std::mutex> lock(inFlight_->mutex);
      if (inFlight_->Contains(ov)) {
        if (!wait && LoadStatus(ov) == STATUS_PENDING) {
          SetLastError(ERROR_IO_INCOMPLETE);
          return FALSE;
        }
        inFlight_->changed.wait(lock, [&] { return !inFlight_->Contains(ov); });
      }
    }
    return Finish(ov, bytes);
  }

 private:
  // Status 0 gives TRUE. Any other status goes unchanged to SetLastError, so the driver's own
  // codes reach GetLastError.
  static BOOL Finish(OVERLAPPED* ov, DWORD* bytes) {
    DWORD status = static_cast<DWORD>(LoadStatus(ov));
    if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
    if (status != 0) {
      SetLastError(status);
      return FALSE;
    }
    return TRUE;
  }

  std::unique_ptr<Win32DeviceHandle> handle_;
  std::shared_ptr<InFlight> inFlight_;
};

DeviceFile* Lookup(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  // A HANDLE is an object pointer; the dynamic_cast turns an event or list handle into null, which
  // callers report as ERROR_INVALID_HANDLE.
  return dynamic_cast<DeviceFile*>(static_cast<Win32Object*>(h));
}

DeviceFile* LookupOrFail(HANDLE h) {
  DeviceFile* file = Lookup(h);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace

void Win32SetDeviceDriver(std::shared_ptr<Win32DeviceDriver> driver) {
  std::lock_guard<std::mutex> lock(g_driverMutex);
  g_driver = std::move(driver);
}

std::shared_ptr<Win32DeviceDriver> Win32InstalledDeviceDriver() {
  std::lock_guard<std::mutex> lock(g_driverMutex);
  return g_driver;
}

HANDLE CreateFileA(const char* path, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  std::shared_ptr<Win32DeviceDriver> driver = Win32InstalledDeviceDriver();
  if (!path || !driver) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Used if Open fails without setting its own error.
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::unique_ptr<Win32DeviceHandle> handle = driver->Open(path, &error);
  if (!handle) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return Win32RegisterObject(new DeviceFile(std::move(handle)));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped) {
  DeviceFile* f = LookupOrFail(file);
  if (!f) return FALSE;
  return f->Begin(overlapped, bytesRead, [&](Win32Completion done) { f->handle().Read(buffer, size, std::move(done)); });
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* bytesWritten, OVERLAPPED* overlapped) {
  DeviceFile* f = LookupOrFail(file);
  if (!f) return FALSE;
  return f->Begin(overlapped, bytesWritten,
                  [&](Win32Completion done) { f->handle().Write(buffer, size, std::move(done)); });
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped) {
  DeviceFile* f = LookupOrFail(device);
  if (!f) return FALSE;
  return f->Begin(overlapped, bytesReturned, [&](Win32Completion done) {
    f->handle().IoControl(code, in, inSize, out, outSize, std::move(done));
  });
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  DeviceFile* f = LookupOrFail(file);
  if (!f) return FALSE;
  if (!overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return f->Result(overlapped, bytes, wait != 0);
}

BOOL CancelIo(HANDLE file) {
  DeviceFile* f = LookupOrFail(file);
  if (!f) return FALSE;
  // Returns TRUE even when no pipe is bound; cancelled requests still complete through their
  // completions.
  f->handle().Cancel();
  return TRUE;
}
