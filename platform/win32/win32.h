// Stand-in for the few Windows API calls the system makes: handles, events,
// critical sections, the clock and a handful of runtime extras. Only what the
// system calls, with the semantics it relies on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef void* HANDLE;
typedef void* LPVOID;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u

// Every kernel object is one of these; HANDLE points at it.
struct Win32Object {
  virtual ~Win32Object() = default;
};

DWORD GetLastError();
void SetLastError(DWORD code);

// Events. Security attributes and names are not supported (the system passes none).
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);

// Registers an object created by another stand-in (device handles) so that
// CloseHandle knows it.
HANDLE Win32RegisterObject(Win32Object* object);
// Live handles, for tests that check every handle is closed exactly once.
int Win32OpenHandleCount();
// Tests: when set, a wait with a finite time-out on an object that is not
// signalled times out at once instead of waiting for real.
void Win32SetInstantTimeouts(bool on);
bool Win32InstantTimeouts();

struct CRITICAL_SECTION {
  void* impl;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetSystemTime(SYSTEMTIME* time);
// Tests: a fixed UTC time for GetSystemTime; null goes back to the real clock.
void Win32SetFixedSystemTime(const SYSTEMTIME* time);

char* _getcwd(char* buffer, int size);
int _fileno(FILE* stream);
// Flushes a file's written data to the disk.
int _commit(int fd);
// Replaces path so that a crash leaves the old file or the new one: writer fills
// a fresh temporary file beside it, which is flushed, committed to disk and
// renamed over path. False (path untouched) when any step fails.
bool WriteFileAtomically(const std::string& path, const std::function<bool(FILE*)>& writer);
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);
// The steps of WriteFileAtomically for writers that need the file longer: a new
// file beside path, created exclusively under a name of its own (never another
// file) with the mode of the file it replaces, or 0666 less the umask for a new
// one; *tempPath names it. Null, with errno set, when it cannot be created.
FILE* CreateTemporaryBeside(const std::string& path, std::string* tempPath);
// Flushes, commits and closes f, then renames tempPath over path; when written is
// false or a step fails the temporary is removed, path is untouched and errno says why.
bool CommitTemporary(FILE* f, const std::string& tempPath, const std::string& path, bool written = true);
// CommitTemporary without the rename: tempPath then holds the file whole on the disk.
bool CloseTemporary(FILE* f, const std::string& tempPath, bool written = true);
// Removes the temporaries a crash left beside folder/name: the files that
// CreateTemporaryBeside names (.NAME.lumio-XXXXXX), and nothing else.
void RemoveLeftoverTemporaries(const std::string& folder, const std::string& name);
// The files the program keeps for itself (its database, the card image, ...),
// each with what it is, for messages: a save dialog hands none of them out.
void AddOwnFile(const std::string& path, const std::string& what);
// A file of ours that the atomic writer replaces: removes the temporaries a crash
// left beside folder/name and adds it to the program's own files.
void ClaimOwnFile(const std::string& folder, const std::string& name, const std::string& what);
// True, with what it is, when path names one of those files however it is
// spelt (another way to its folder, "..", a symbolic link).
bool IsOwnFile(const std::string& path, std::string* what = nullptr);
// An exclusive lock of this process on a folder, so that one program at a time
// works in it: the lock file FOLDER/.lumio.lock (mode 0600), created when
// missing and never removed, names the holder's process id, and on a second
// line "closing" while the holder's window is gone. The system drops
// the lock when the process ends, however it ends. Only a plain file of one
// name that the user owns is taken for a lock file: nothing else at its name
// is opened for writing.
class FolderLock {
 public:
  enum Result { kLocked, kHeld, kHeldByAnother, kNoLockFile, kNotALockFile, kFailed };
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // How long a start waits in all for holders that say they are closing (a
  // window's grace and the time to end), and how often it looks meanwhile.
  static constexpr std::chrono::milliseconds kClosingWait{10000};
  static constexpr std::chrono::milliseconds kClosingLook{100};
  // The pause for Lock that the folders of one start share: it sleeps a look
  // and says to look again until the looks have taken kClosingWait. sleep is
  // the clock's (none: the real one); a test's may only count the time.
  static std::function<bool()> ClosingWait(std::function<void(std::chrono::milliseconds)> sleep = {});
  // Takes the lock without waiting, except while its holder says it is
  // closing: then pause runs between looks and says whether to look again.
  // kHeld: another holds it (holder(), holderClosing()); kHeldByAnother: held,
  // but the process it names has ended, so a program other than Lumio holds
  // it; kNoLockFile: there is no lock file and create is false;
  // kNotALockFile: something else is at its name (found() says what);
  // kFailed: error() says why.
  Result Lock(const std::string& folder, bool create, const std::function<bool()>& pause = {});
  // Says in the lock file that this holder is closing (its window has gone), or no longer.
  void MarkClosing(bool closing);
  bool holderClosing() const { return holderClosing_; }
  // Once a program has every lock it needs: its lock files name it, are its
  // user's alone, and are its own files.
  void NameHolder();
  // The process id the lock file of a held lock names; 0 when it names none yet.
  long holder() const { return holder_; }
  int error() const { return error_; }
  const char* found() const { return found_; }
  const std::string& path() const { return path_; }

 private:
  Result LookOnce(bool create);

  int fd_ = -1;
  long holder_ = 0;
  bool holderClosing_ = false;
  int error_ = 0;
  const char* found_ = nullptr;
  std::string path_;
};
// Tests: the next count temporaries cannot be created and fail with error (errno).
void Win32FailNextTemporaryFiles(int count, int error);
char* _strlwr(char* text);
int _memicmp(const void* a, const void* b, size_t count);

// ---- Devices: CreateFileA on device paths, overlapped I/O, device setup ----

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef uintptr_t ULONG_PTR;

#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_USER_BUFFER 1784u

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Internal holds the request's error code (STATUS_PENDING while it runs) and
// InternalHigh the bytes moved; hEvent is set when the request completes.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
#define STATUS_PENDING 0x00000103u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Only device paths of the installed device driver can be opened. Every
// request is overlapped: it either completes at once (TRUE, or FALSE with its
// error) or fails with ERROR_IO_PENDING and completes later through the
// OVERLAPPED, whose event is reset when the request starts.
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                   HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* bytesWritten, OVERLAPPED* overlapped);
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped);
// With wait FALSE a request still running fails with ERROR_IO_INCOMPLETE; with
// wait TRUE it blocks until the request has completed.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);
// Asks the driver to end the handle's pending requests; each still completes
// through its OVERLAPPED (await it with GetOverlappedResult).
BOOL CancelIo(HANDLE file);

// Device setup: lists of the device interfaces of one interface class.
typedef HANDLE HDEVINFO;
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u
#define SPINT_ACTIVE 0x00000001u

// The records keep their 32-bit layouts (28 and 5 bytes), which callers set in cbSize.
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  DWORD Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
#pragma pack(push, 1)
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  char DevicePath[1];
};
#pragma pack(pop)
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, void* window, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO list, void* deviceInfo, const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, void* deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list);

// What a device driver gives the platform. A driver registers itself with
// Win32SetDeviceDriver; the device-setup calls list its interfaces and
// CreateFileA opens its paths.
using Win32Completion = std::function<void(DWORD error, DWORD bytes)>;

class Win32DeviceHandle {
 public:
  virtual ~Win32DeviceHandle() = default;
  // Each starts one request. done runs exactly once, on any thread, possibly
  // before the call returns; the buffers stay the caller's until then.
  virtual void Read(void* buffer, DWORD size, Win32Completion done) = 0;
  virtual void Write(const void* buffer, DWORD size, Win32Completion done) = 0;
  virtual void IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         Win32Completion done) = 0;
  // Ends the pending requests of this handle; their completions may still be running.
  virtual void Cancel() = 0;
};

class Win32DeviceDriver {
 public:
  virtual ~Win32DeviceDriver() = default;
  virtual GUID InterfaceClass() = 0;
  // Paths of the interfaces present now, in order.
  virtual std::vector<std::string> InterfacePaths() = 0;
  // Opens a path; null with *error set when it cannot.
  virtual std::unique_ptr<Win32DeviceHandle> Open(const char* path, DWORD* error) = 0;
};

// Installs the device driver (null: none).
void Win32SetDeviceDriver(std::shared_ptr<Win32DeviceDriver> driver);
std::shared_ptr<Win32DeviceDriver> Win32InstalledDeviceDriver();
