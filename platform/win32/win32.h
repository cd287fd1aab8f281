// Stand-in for the few Windows API calls the system makes: handles, events,
// critical sections, the clock and a handful of runtime extras. Only what the
// system calls, with the semantics it relies on.
#pragma once

#include <cstddef>
#include <cstdint>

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
char* _strlwr(char* text);
int _memicmp(const void* a, const void* b, size_t count);
