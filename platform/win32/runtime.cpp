/*
 * Supplies Windows runtime calls: critical sections, UTC system time, which tests can fix to one
 * value, and a few C runtime names. Files are replaced whole by writing a randomly named temporary
 * in the same folder, flushing it to disk and renaming it over the target. On any failure the
 * temporary is deleted and errno is kept. A process-wide list records files the program owns,
 * matched by identity instead of by spelling.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace {
// A recursive mutex lets the owning thread enter again, as critical sections allow; each Enter
// needs a matching Leave.
struct CriticalSectionImpl {
  std::recursive_mutex mutex;
};
std::mutex g_clockMutex;
bool g_fixedTimeSet = false;
SYSTEMTIME g_fixedTime{};
}  // namespace

// Must run before Enter. Delete frees the mutex and nulls impl.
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

// Passing null returns GetSystemTime to the real clock.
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
  // Broken down in UTC by gmtime_r; the milliseconds are the epoch count modulo 1000, so 1234 ms
  // gives 234.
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

// Compares lowercased bytes and returns the difference at the first mismatch: "Ab" against "aC"
// gives 'b' minus 'c', which is -1.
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

namespace {
// Temporaries are named dot, target name, this tag, then kRandomChars letters or digits.
// RemoveLeftoverTemporaries recognizes only that shape.
constexpr char kTemporaryTag[] = ".lumio-";
constexpr int kRandomChars = 6;
// Test hook: while the count is positive, each CreateTemporaryBeside fails with the stored error
// and lowers the count by one.
std::atomic<int> g_failTemporaries{0};
std::atomic<int> g_failTemporariesError{0};

// With no slash, the folder is "."; "a/b" gives "a".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Exactly six letters or digits; a longer or punctuated tail is not one of ours and is left alone.
bool IsRandomTail(const std::string& text) {
  return text.size() == kRandomChars &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

struct OwnFile {
  std::string path;
  std::string what;
};
std::mutex g_ownFilesMutex;
std::vector<OwnFile> g_ownFiles;

// One file under two names: the same file when both are there, else the same
// name in the same folder (a file that is not there yet).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return NameOf(a) == NameOf(b) && stat(FolderOf(a).c_str(), &sa) == 0 && stat(FolderOf(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
}  // namespace

// The error is stored before the count, so a creation that sees the count also sees its error.
void Win32FailNextTemporaryFiles(int count, int error) {
  g_failTemporariesError.store(error);
  g_failTemporaries.store(count);
}

// The temporary sits in the target's folder, so the final rename stays within one file system. Up
// to 100 names are tried; a collision retries, any other open error returns null, and 100
// collisions end with EEXIST.
FILE* CreateTemporaryBeside(const std::string& path, std::string* tempPath) {
  if (g_failTemporaries.load() > 0) {
    g_failTemporaries.fetch_sub(1);
    errno = g_failTemporariesError.load();
    return nullptr;
  }
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mutex;
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  const std::string base = FolderOf(path) + "/." + NameOf(path) + kTemporaryTag;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The shared generator is not safe to use from two threads at once, hence the lock; each
      // character is one of 62.
      for (int i = 0; i < kRandomChars; ++i) name += kChars[random() % (sizeof kChars - 1)];
    }
    // Exclusive: the name is never a file that is already there. 0666 less the umask,
    // as every program creates files; a file that is replaced keeps its own mode.
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    struct stat st;
    // A regular file being replaced passes its permission bits to the temporary.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
      const int error = errno;
      close(fd);
      unlink(name.c_str());
      errno = error;
      return nullptr;
    }
    *tempPath = name;
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

// With written false, the file is still closed and then deleted. The error is captured before
// fclose can change errno, with EIO when errno is 0, and the temporary is unlinked on any failure.
bool CloseTemporary(FILE* f, const std::string& tempPath, bool written) {
  bool ok = written && std::fflush(f) == 0 && !std::ferror(f) && _commit(_fileno(f)) == 0;
  int error = ok ? 0 : (errno ? errno : EIO);
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) return true;
  unlink(tempPath.c_str());
  errno = error;
  return false;
}

// rename replaces the target in one step, so readers see the old file or the new one whole; on
// failure the temporary is removed and errno restored.
bool CommitTemporary(FILE* f, const std::string& tempPath, const std::string& path, bool written) {
  if (!CloseTemporary(f, tempPath, written)) return false;
  if (std::rename(tempPath.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  unlink(tempPath.c_str());
  errno = error;
  return false;
}

// Names are gathered first and unlinked after the directory is closed. Only regular files go,
// checked with lstat, so a link or folder with such a name stays.
void RemoveLeftoverTemporaries(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const std::string ours = "." + name + kTemporaryTag;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.rfind(ours, 0) == 0 && IsRandomTail(file.substr(ours.size()))) leftovers.push_back(folder + "/" + file);
  }
  closedir(dir);
  for (const std::string& file : leftovers) {
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(file.c_str());
  }
}

// The same path string is recorded only once. IsOwnFile matches by SameFile, so other spellings of
// the same file also count as owned.
void AddOwnFile(const std::string& path, const std::string& what) {
  std::lock_guard<std::mutex> lock(g_ownFilesMutex);
  for (const OwnFile& file : g_ownFiles)
    if (file.path == path) return;
  g_ownFiles.push_back({path, what});
}

void ClaimOwnFile(const std::string& folder, const std::string& name, const std::string& what) {
  RemoveLeftoverTemporaries(folder, name);
  AddOwnFile(folder + "/" + name, what);
}

bool IsOwnFile(const std::string& path, std::string* what) {
  std::lock_guard<std::mutex> lock(g_ownFilesMutex);
  for (const OwnFile& file : g_ownFiles)
    if (SameFile(path, file.path)) {
      if (what) *what = file.what;
      return true;
    }
  return false;
}

// If writer returns false, nothing is replaced and the temporary is deleted.
bool WriteFileAtomically(const std::string& path, const std::function<bool(FILE*)>& writer) {
  std::string tmp;
  FILE* f = CreateTemporaryBeside(path, &tmp);
  if (!f) return false;
  const bool written = writer(f);
  return CommitTemporary(f, tmp, path, written);
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  return WriteFileAtomically(path, [&](FILE* f) { return std::fwrite(data, 1, size, f) == size; });
}
