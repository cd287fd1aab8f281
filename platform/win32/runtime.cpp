#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/win32/win32.h"

namespace {
struct CriticalSectionImpl {
  std::recursive_mutex mutex;
};
std::mutex g_clockMutex;
bool g_fixedTimeSet = false;
SYSTEMTIME g_fixedTime{};
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) { section->impl = new CriticalSectionImpl; }
void DeleteCriticalSection(CRITICAL_SECTION* section) {
  delete static_cast<CriticalSectionImpl*>(section->impl);
  section->impl = nullptr;
}
void EnterCriticalSection(CRITICAL_SECTION* section) {
  static_cast<CriticalSectionImpl*>(section->impl)->mutex.lock();
}
void LeaveCriticalSection(CRITICAL_SECTION* section) {
  static_cast<CriticalSectionImpl*>(section->impl)->mutex.unlock();
}

void Win32SetFixedSystemTime(const SYSTEMTIME* time) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_fixedTimeSet = time != nullptr;
  if (time) g_fixedTime = *time;
}

void GetSystemTime(SYSTEMTIME* out) {
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    if (g_fixedTimeSet) {
      *out = g_fixedTime;
      return;
    }
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  out->wMilliseconds = static_cast<WORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
}

char* _getcwd(char* buffer, int size) { return getcwd(buffer, static_cast<size_t>(size)); }

char* _strlwr(char* text) {
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

int _memicmp(const void* a, const void* b, size_t count) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i) {
    int cx = std::tolower(x[i]);
    int cy = std::tolower(y[i]);
    if (cx != cy) return cx - cy;
  }
  return 0;
}

int _fileno(FILE* stream) { return fileno(stream); }
int _commit(int fd) { return fsync(fd); }

bool WriteFileAtomically(const std::string& path, const std::function<bool(FILE*)>& writer) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  struct stat st;
  fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644);
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = writer(f) && std::fflush(f) == 0 && !std::ferror(f) && _commit(_fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  return WriteFileAtomically(path, [&](FILE* f) { return std::fwrite(data, 1, size, f) == size; });
}
