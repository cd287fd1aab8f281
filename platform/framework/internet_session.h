// Stand-in for the framework's internet-file classes: a session opens a URL
// and gives a file object to read it from. "file:" URLs open the local file
// whose path follows, as it stands (the program's file URLs hold plain paths);
// http, https and ftp URLs are fetched with libcurl as they are read.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/win32/win32.h"

typedef uintptr_t DWORD_PTR;
typedef uint64_t ULONGLONG;

#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define PRE_CONFIG_INTERNET_ACCESS INTERNET_OPEN_TYPE_PRECONFIG
#define INTERNET_FLAG_TRANSFER_ASCII 0x00000001u

// Thrown when a URL cannot be opened or its transfer fails.
class CInternetException {
 public:
  explicit CInternetException(std::string text) : m_text(std::move(text)) {}
  const std::string& GetErrorText() const { return m_text; }

 private:
  std::string m_text;
};

// What OpenURL gives for a "file:" URL: the local file.
class CStdioFile {
 public:
  explicit CStdioFile(FILE* file = nullptr) : file_(file) {}
  virtual ~CStdioFile();
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  // Up to count bytes; 0 at the end. Throws CInternetException when the
  // transfer fails.
  virtual UINT Read(void* buffer, UINT count);
  // The file's length; for an internet file only the bytes that have arrived
  // and are not read yet.
  virtual ULONGLONG GetLength() const;
  virtual void Close();

 private:
  FILE* file_;
};

// What every internet transfer may take: past these it fails. Tests shorten
// the times.
struct InternetLimits {
  long connectSeconds = 15;
  long totalSeconds = 120;
  // A transfer that moves fewer bytes a second than this for lowSpeedSeconds is given up.
  long lowSpeedBytesPerSecond = 100;
  long lowSpeedSeconds = 15;
  long maxRedirects = 5;
};
void InternetSetLimits(const InternetLimits& limits);
InternetLimits InternetGetLimits();

class CInternetSession {
 public:
  // accessType PRE_CONFIG_INTERNET_ACCESS takes the proxy from the system
  // (the usual proxy environment variables).
  explicit CInternetSession(const char* agent = nullptr, DWORD_PTR context = 1,
                            DWORD accessType = PRE_CONFIG_INTERNET_ACCESS, const char* proxyName = nullptr,
                            const char* proxyBypass = nullptr, DWORD flags = 0);
  ~CInternetSession();
  CInternetSession(const CInternetSession&) = delete;
  CInternetSession& operator=(const CInternetSession&) = delete;

  // The caller owns the file. Throws CInternetException when the URL cannot be
  // opened (no such file, no connection, an HTTP error status, another scheme).
  CStdioFile* OpenURL(const char* url, DWORD_PTR context = 1, DWORD flags = INTERNET_FLAG_TRANSFER_ASCII,
                      const char* headers = nullptr, DWORD headersLength = 0);
  void Close() {}

 private:
  std::string agent_;
};
