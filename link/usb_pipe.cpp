// USB pipe layer: finds the driver's device interface, opens it twice (read
// pipe and write pipe), configures, binds, resets, and moves one block at a
// time with one-second waits and a give-up limit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/link.h"

// The interface class that UsbFindDevice enumerates; the first present interface of it is the one
// used.
GUID g_usbInterfaceGuid = USB_DRIVER_INTERFACE_CLASS;
// The detail record holding the device path that both handles are opened from; UsbClose and
// ResetUsbPipeState free it.
SP_DEVICE_INTERFACE_DETAIL_DATA_A* g_pUsbInterfaceDetail = nullptr;
// There are two handles on the same device path because each handle is bound to one pipe: the read
// handle to g_readEndpoint, the write handle to kWriteEndpoint.
HANDLE g_hUsbRead = nullptr;
HANDLE g_hUsbWrite = nullptr;
// UsbOpen binds this endpoint to the read handle, so a change takes effect at the next open;
// ResetUsbPipeState puts back this start value.
int g_readEndpoint = 0x83;
// Byte count of the most recent transfer in either direction, written by ReadFile, WriteFile or
// GetOverlappedResult.
uint32_t g_bytesTransferred = 0;
// Count of one-second slices that ended without completion. This file clears the counts only when
// a transfer gives up or in ResetUsbPipeState, so slices from earlier transfers count toward the
// limit.
int g_readTimeouts = 0;
int g_writeTimeouts = 0;

namespace {

constexpr BYTE kWriteEndpoint = 0x02;
constexpr DWORD kSliceMs = 1000;
// Example: with a fresh counter, a normal command gives up on the 31st empty slice, about 31
// seconds; during CMD_ADD_FILE it gives up on the 120th, about two minutes.
constexpr int kSliceLimit = 30;          // give up when the counter exceeds this
constexpr int kAddFileSliceLimit = 120;  // give up when the counter reaches this during CMD_ADD_FILE

// Replaced through SetUsbWait; passing null there restores this default.
UsbWaitFn s_wait = WaitForSingleObject;

void FreeInterfaceDetail() {
  std::free(g_pUsbInterfaceDetail);
  g_pUsbInterfaceDetail = nullptr;
}

// The limit depends on g_lastCommand, which the link layer sets, so CMD_ADD_FILE transfers get the
// longer wait.
bool SliceLimitReached(int timeouts) {
  return g_lastCommand == CMD_ADD_FILE ? timeouts >= kAddFileSliceLimit : timeouts > kSliceLimit;
}

// The driver still owns the buffer and the OVERLAPPED of a transfer that we
// gave up on: end it and wait for its completion before either is reused.
void CancelAndAwait(HANDLE h, OVERLAPPED* overlapped) {
  DWORD bytes = 0;
  CancelIo(h);
  GetOverlappedResult(h, overlapped, &bytes, TRUE);
}

// One transfer on h, waited for in one-second slices.
int UsbTransfer(HANDLE h, bool read, BYTE* readBuf, const BYTE* writeBuf, DWORD n, int* timeouts,
                const char* errorMessage) {
  // Each transfer has its own OVERLAPPED and event, so reads and writes never share a completion
  // record.
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!overlapped.hEvent) {
    std::printf("Cannot get Event!\n");
    UsbClose();
    return -1;
  }
  // When the transfer completes at once, the byte count is returned without waiting.
  BOOL done = read ? ReadFile(h, readBuf, n, &g_bytesTransferred, &overlapped)
                   : WriteFile(h, writeBuf, n, &g_bytesTransferred, &overlapped);
  if (done) {
    CloseHandle(overlapped.hEvent);
    return static_cast<int>(g_bytesTransferred);
  }
  DWORD error = GetLastError();
  // Any failure other than a pending start prints errorMessage, closes both pipes with UsbClose
  // and returns -1.
  if (error != ERROR_IO_PENDING) {
    std::printf(errorMessage, error);
    CloseHandle(overlapped.hEvent);
    UsbClose();
    return -1;
  }
  // Reaching the limit clears the counter, cancels the transfer and returns -1; unlike the error
  // paths, this leaves the pipes open.
  while (s_wait(overlapped.hEvent, kSliceMs) == WAIT_TIMEOUT) {
    ++*timeouts;
    if (SliceLimitReached(*timeouts)) {
      *timeouts = 0;
      CancelAndAwait(h, &overlapped);
      CloseHandle(overlapped.hEvent);
      return -1;
    }
  }
  // A transfer that completed but failed closes the pipes like an immediate failure.
  // ERROR_IO_INCOMPLETE means the driver still holds the transfer, so it is cancelled and awaited
  // before the OVERLAPPED on this stack frame goes away.
  if (!GetOverlappedResult(h, &overlapped, &g_bytesTransferred, FALSE)) {
    error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) CancelAndAwait(h, &overlapped);
    std::printf(errorMessage, error);
    CloseHandle(overlapped.hEvent);
    UsbClose();
    return -1;
  }
  CloseHandle(overlapped.hEvent);
  return static_cast<int>(g_bytesTransferred);
}

}  // namespace

// Same request flow as CUsbDevice::IoControl, but with a fresh event per call and no lock.
// 0xE0000100, the value of USB_ERR_NO_MEMORY, is returned when no event can be created.
DWORD UsbIoControl(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD* bytesReturned) {
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!overlapped.hEvent) return 0xE0000100;
  DWORD bytes = 0;
  DWORD result = 0;
  if (!DeviceIoControl(h, code, in, inSize, out, outSize, &bytes, &overlapped)) {
    result = GetLastError();
    if (result == ERROR_IO_PENDING) result = GetOverlappedResult(h, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
  }
  if (bytesReturned) *bytesReturned = bytes;
  CloseHandle(overlapped.hEvent);
  return result;
}

// Returns 0 once g_pUsbInterfaceDetail holds the path of interface 0, or 1 after printing the step
// that failed and calling UsbClose.
int UsbFindDevice() {
  // The list is only needed while the detail record is fetched; it is released on every path.
  HDEVINFO list = SetupDiGetClassDevsA(&g_usbInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) {
    std::printf("SetupDiGetClassDevs failed with 0x%0x\n", GetLastError());
    UsbClose();
    return 1;
  }
  int result = 1;
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  DWORD size = 0;
  if (!SetupDiEnumDeviceInterfaces(list, nullptr, &g_usbInterfaceGuid, 0, &data)) {
    std::printf("SetupDiEnumDeviceInterfaces failed with 0x%0x\n", GetLastError());
    UsbClose();
  } else {
    // A sizing call with no buffer fills size with the number of bytes the record needs.
    SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &size, nullptr);
    FreeInterfaceDetail();
    g_pUsbInterfaceDetail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
    if (!g_pUsbInterfaceDetail) {
      std::printf("new char[%d] failed \n", static_cast<int>(size));
      UsbClose();
    } else {
      g_pUsbInterfaceDetail->cbSize = USB_DETAIL_HEADER_SIZE;
      if (!SetupDiGetDeviceInterfaceDetailA(list, &data, g_pUsbInterfaceDetail, size, &size, nullptr)) {
        std::printf("SetupDiGetInterfaceDeviceDetail failed with 0x%0x\n", GetLastError());
        UsbClose();
      } else {
        result = 0;
      }
    }
  }
  SetupDiDestroyDeviceInfoList(list);
  return result;
}

// Needs g_pUsbInterfaceDetail from a successful UsbFindDevice. On failure everything is closed and
// INVALID_HANDLE_VALUE comes back.
HANDLE UsbOpenHandle() {
  HANDLE h = CreateFileA(g_pUsbInterfaceDetail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("Cannot open USBIO.SYS. Check:\n1. Is a USB device connected?\n2. Is the USBIO.SYS driver loaded?\n");
    UsbClose();
  }
  return h;
}

// Sent on the read handle, so it must follow that handle's open; the maximum transfer size of
// LINK_BLOCK_SIZE matches the full block UsbRead asks for.
DWORD UsbSetConfiguration() {
  UsbConfigRequest request = MakeUsbConfigRequest(LINK_BLOCK_SIZE);
  DWORD error = UsbIoControl(g_hUsbRead, USB_CTL_SET_CONFIGURATION, &request, sizeof request, nullptr, 0, nullptr);
  if (error) {
    std::printf("Cannot configure the USB device. Error 0x%08X. Check:\n1. Does the device report a valid config "
                "descriptor?\n2. Does it accept the set configuration request?\n",
                error);
    UsbClose();
  }
  return error;
}

// The endpoint address is the one input byte of the request.
DWORD UsbBindPipe(HANDLE h, BYTE endpoint) {
  DWORD error = UsbIoControl(h, USB_CTL_BIND_PIPE, &endpoint, 1, nullptr, 0, nullptr);
  if (error) {
    std::printf("Cannot bind the USB pipe. Error 0x%08X. Check:\n1. Is the endpoint address valid?\n2. Is the pipe "
                "bound by another application?\n",
                error);
    UsbClose();
  }
  return error;
}

// The driver's result is ignored, so closing goes on even when the handle was never bound.
int UsbUnbindPipe(HANDLE h) {
  UsbIoControl(h, USB_CTL_UNBIND_PIPE, nullptr, 0, nullptr, 0, nullptr);
  return 0;
}

// The steps run in order: find, open the read handle, open the write handle, configure, bind the
// read pipe, bind the write pipe. It returns 1 only when no interface was found. Each later step
// closes everything itself on failure, so those paths return 0 and the null handles show what is
// left.
int UsbOpen() {
  // Opening again releases what an earlier open still holds.
  if (g_hUsbRead || g_hUsbWrite || g_pUsbInterfaceDetail) UsbClose();
  if (UsbFindDevice()) return 1;
  HANDLE h = UsbOpenHandle();
  if (h == INVALID_HANDLE_VALUE) return 0;
  g_hUsbRead = h;
  h = UsbOpenHandle();
  if (h == INVALID_HANDLE_VALUE) return 0;
  g_hUsbWrite = h;
  if (UsbSetConfiguration()) return 0;
  if (UsbBindPipe(g_hUsbRead, static_cast<BYTE>(g_readEndpoint))) return 0;
  UsbBindPipe(g_hUsbWrite, kWriteEndpoint);
  return 0;
}

// On failure the pipes are closed after the message; the result is 0 either way.
int UsbResetDevice() {
  DWORD error = UsbIoControl(g_hUsbRead, USB_CTL_RESET_DEVICE, nullptr, 0, nullptr, 0, nullptr);
  if (error) {
    std::printf("Cannot reset the USB device. Error 0x%08X.\n", error);
    UsbClose();
  }
  return 0;
}

// Always asks for a full LINK_BLOCK_SIZE block; returns the bytes actually read, or -1.
int UsbRead(BYTE* buf) {
  return UsbTransfer(g_hUsbRead, true, buf, nullptr, LINK_BLOCK_SIZE, &g_readTimeouts,
                     "Read from USB device returned with error code 0x%08X.\n");
}

int UsbWrite(const BYTE* buf, int n) {
  return UsbTransfer(g_hUsbWrite, false, nullptr, buf, static_cast<DWORD>(n), &g_writeTimeouts,
                     "Write from USB device returned with error code 0x%08X.\n");
}

// Both pipes are unbound before their handles are closed.
void UsbClose() {
  UsbUnbindPipe(g_hUsbRead);
  UsbUnbindPipe(g_hUsbWrite);
  if (g_hUsbRead) {
    CloseHandle(g_hUsbRead);
    g_hUsbRead = nullptr;
  }
  if (g_hUsbWrite) {
    CloseHandle(g_hUsbWrite);
    g_hUsbWrite = nullptr;
  }
  FreeInterfaceDetail();
}

void SetUsbWait(UsbWaitFn wait) { s_wait = wait ? wait : WaitForSingleObject; }

// Unlike UsbClose, it closes the handles without unbinding them, and it also restores the wait
// hook, the read endpoint and all counters.
void ResetUsbPipeState() {
  if (g_hUsbRead) CloseHandle(g_hUsbRead);
  if (g_hUsbWrite) CloseHandle(g_hUsbWrite);
  g_hUsbRead = nullptr;
  g_hUsbWrite = nullptr;
  FreeInterfaceDetail();
  s_wait = WaitForSingleObject;
  g_readEndpoint = 0x83;
  g_bytesTransferred = 0;
  g_readTimeouts = 0;
  g_writeTimeouts = 0;
}
