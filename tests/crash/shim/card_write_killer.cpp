// Preloaded into a program under test: counts the writes to files whose path
// holds LUMIO_KILL_MATCH (each fwrite, rename onto, truncate and unlink of such
// a file is one write point) and kills the program with SIGKILL just before write point
// LUMIO_KILL_AT. At a normal exit the count goes to the file LUMIO_KILL_COUNT.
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

bool Matches(const char* path) { return s_match && path && std::strstr(path, s_match); }

bool Matches(FILE* f) {
  if (!s_match || !f) return false;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = 0;
  return Matches(path);
}

void WritePoint() {
  if (++s_count == s_killAt) raise(SIGKILL);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void Start() {
  s_match = std::getenv("LUMIO_KILL_MATCH");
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

}  // namespace

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
  static auto real = Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  if (Matches(f)) WritePoint();
  return real(data, size, count, f);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  if (Matches(to)) WritePoint();
  return real(from, to);
}

extern "C" int unlink(const char* path) {
  static auto real = Next<int (*)(const char*)>("unlink");
  if (Matches(path)) WritePoint();
  return real(path);
}

extern "C" int truncate(const char* path, off_t length) {
  static auto real = Next<int (*)(const char*, off_t)>("truncate");
  if (Matches(path)) WritePoint();
  return real(path, length);
}
