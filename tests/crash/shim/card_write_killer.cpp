// Preloaded into a program under test: counts the writes to files whose path
// holds LUMIO_KILL_MATCH and kills the program with SIGKILL at write point
// LUMIO_KILL_AT. Each fwrite, rename onto, truncate and unlink of such a file is
// one write point, killed just before it; each fsync and fdatasync is one too,
// killed just after it, when what it flushed is on the disk. LUMIO_KILL_CALLS,
// when set, names the calls that count (for example "fdatasync"). At a normal
// exit the count goes to the file LUMIO_KILL_COUNT.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long s_count = 0;
long s_killAt = -1;
const char* s_match = nullptr;
const char* s_calls = nullptr;

bool Matches(const char* path) { return s_match && path && std::strstr(path, s_match); }

bool MatchesFd(int fd) {
  if (!s_match || fd < 0) return false;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = 0;
  return Matches(path);
}

bool Matches(FILE* f) { return f && MatchesFd(fileno(f)); }

// Whether calls of this name count: all of them unless LUMIO_KILL_CALLS names some.
bool Counted(const char* call) {
  if (!s_calls) return true;
  const size_t n = std::strlen(call);
  for (const char* p = s_calls; (p = std::strstr(p, call)); p += n)
    if ((p == s_calls || p[-1] == ',') && (p[n] == 0 || p[n] == ',')) return true;
  return false;
}

// True when this write point is the one to kill at.
bool WritePoint(const char* call) { return Counted(call) && ++s_count == s_killAt; }

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void Start() {
  s_match = std::getenv("LUMIO_KILL_MATCH");
  s_calls = std::getenv("LUMIO_KILL_CALLS");
  if (const char* at = std::getenv("LUMIO_KILL_AT")) s_killAt = std::atol(at);
}

__attribute__((destructor)) void Finish() {
  const char* out = std::getenv("LUMIO_KILL_COUNT");
  if (!out) return;
  static auto real = Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  if (FILE* f = std::fopen(out, "w")) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%ld\n", s_count);
    real(text, 1, static_cast<size_t>(n), f);
    std::fclose(f);
  }
}

// A flush of a matching file, killed at just after it.
int SyncPoint(const char* call, int fd) {
  auto real = Next<int (*)(int)>(call);
  const bool kill = MatchesFd(fd) && WritePoint(call);
  int r = real(fd);
  if (kill) raise(SIGKILL);
  return r;
}

}  // namespace

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
  static auto real = Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  if (Matches(f) && WritePoint("fwrite")) raise(SIGKILL);
  return real(data, size, count, f);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  if (Matches(to) && WritePoint("rename")) raise(SIGKILL);
  return real(from, to);
}

extern "C" int unlink(const char* path) {
  static auto real = Next<int (*)(const char*)>("unlink");
  if (Matches(path) && WritePoint("unlink")) raise(SIGKILL);
  return real(path);
}

extern "C" int truncate(const char* path, off_t length) {
  static auto real = Next<int (*)(const char*, off_t)>("truncate");
  if (Matches(path) && WritePoint("truncate")) raise(SIGKILL);
  return real(path, length);
}

extern "C" int fsync(int fd) { return SyncPoint("fsync", fd); }
extern "C" int fdatasync(int fd) { return SyncPoint("fdatasync", fd); }
