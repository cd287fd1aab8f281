#include "platform/framework/browser_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
// The launch page, and the folder made for it if one was, that a signal must
// not leave behind (the handler reads them).
char g_launchPageOnSignal[4096];
char g_launchDirOnSignal[4096];

void RemoveLaunchPageAndEnd(int signal) {
  if (g_launchPageOnSignal[0]) ::unlink(g_launchPageOnSignal);
  if (g_launchDirOnSignal[0]) ::rmdir(g_launchDirOnSignal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A folder of the user's alone: the user's, no link, nobody else may enter it.
bool IsPrivateDir(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The real path (no link in it) of a folder whose entries no other user can
// move or replace: it and every folder above it belong to the user or to root,
// and nobody else may write in them unless the sticky bit keeps them from
// moving what is not theirs (as in /tmp). Empty for any other folder, with
// errno set when the folder cannot be looked at, else 0.
std::string SwapProofPath(const std::string& dir) {
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) return {};
  errno = 0;
  const std::string real = resolved;
  std::free(resolved);
  for (std::string path = real;; path.resize(std::max<size_t>(path.rfind('/'), 1))) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (st.st_uid != ::getuid() && st.st_uid != 0) return {};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return {};
    if (path == "/") return real;
  }
}

// A folder of the user's own (mode 0700, made if missing) in parent, a folder
// whose entries stay put; empty when it is not, and then why goes to *refused.
std::string PrivateDir(const std::string& parent, const std::string& name, std::vector<std::string>* refused) {
  const std::string real = SwapProofPath(parent);
  if (real.empty()) {
    refused->push_back(errno ? parent + ": " + std::strerror(errno) : "other users can move what is in " + parent);
    return {};
  }
  const std::string dir = real + "/" + name;
  ::mkdir(dir.c_str(), 0700);
  if (IsPrivateDir(dir)) return dir;
  refused->push_back(dir + " is not a private folder of yours");
  return {};
}

// The browser's profile, so that no other site shares the window's cookies:
// under the runtime folder where there is one, else in the user's cache
// folder. The same folder in every run, so runs leave none behind. Empty
// when none of them is a private folder of the user's (*refused says why).
std::string BrowserProfileDir(const std::string& runtime, std::vector<std::string>* refused) {
  if (!runtime.empty()) {
    const std::string dir = PrivateDir(runtime, "lumio-browser", refused);
    if (!dir.empty()) return dir;
  }
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  std::string cache;
  if (cacheHome && cacheHome[0] == '/') {
    cache = cacheHome;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    cache = std::string(home) + "/.cache";
    ::mkdir(cache.c_str(), 0700);
  }
  const std::string lumio = PrivateDir(cache, "lumio", refused);
  return lumio.empty() ? std::string() : PrivateDir(lumio, "browser", refused);
}

// A folder made for one window (mode 0700, prefix and a name no other has):
// in the runtime folder when that is the user's alone and its entries stay
// put, else in /tmp, whose sticky bit keeps others from moving it. Empty,
// with errno, when none can be made.
std::string FreshPrivateDir(const std::string& runtime, const std::string& prefix) {
  std::string parent = runtime.empty() ? std::string() : SwapProofPath(runtime);
  if (parent.empty() || !IsPrivateDir(parent)) parent = SwapProofPath("/tmp");
  if (parent.empty()) {
    errno = EPERM;
    return {};
  }
  std::string dir = parent + "/" + prefix + "XXXXXX";
  return ::mkdtemp(dir.data()) ? dir : std::string();
}

// The first of the names that PATH holds as a program.
std::string FindProgram(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const char* name : names) {
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return {};
}
}  // namespace

BrowserCommand MakeBrowserCommand(const std::string& file, const std::string& runtimeDir) {
  const std::string url = "file://" + file;
  BrowserCommand command;
  std::string program = FindProgram({"chromium", "chromium-browser", "google-chrome"});
  if (!program.empty()) {
    command.args = {program, "--app=" + url, "--window-size=840,700"};
    // A profile of the window's own: it starts without the questions of a new browser.
    std::vector<std::string> refused;
    std::string profileDir = BrowserProfileDir(runtimeDir, &refused);
    if (profileDir.empty()) {
      std::string why = refused.empty() ? "there is no runtime or home folder" : "";
      for (const std::string& reason : refused) why += (why.empty() ? "" : "; ") + reason;
      command.freshProfile = FreshPrivateDir(runtimeDir, "lumio-browser-");
      if (command.freshProfile.empty()) {
        std::fprintf(stderr,
                     "lumio: no browser window: no usual profile folder for it (%s), and no fresh one can be made "
                     "(%s). Open the address above in a browser.\n",
                     why.c_str(), std::strerror(errno));
        return {};
      }
      std::fprintf(stderr,
                   "lumio: warning: no usual profile folder for the browser (%s); its window runs with a fresh "
                   "profile, removed when it closes.\n",
                   why.c_str());
      profileDir = command.freshProfile;
    }
    command.args.insert(command.args.end(),
                        {"--user-data-dir=" + profileDir, "--no-first-run", "--no-default-browser-check"});
    // The folder made for this window goes when its browser ends, even after the program.
    if (!command.freshProfile.empty())
      command.args.insert(command.args.begin(),
                          {"/bin/sh", "-c", "\"$@\"; exec rm -rf -- \"$0\"", command.freshProfile});
  } else {
    program = FindProgram({"xdg-open"});
    if (!program.empty()) command.args = {program, url};
  }
  return command;
}

void LaunchBrowser(const BrowserCommand& command) {
  if (command.args.empty()) return;
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  if (posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ) == 0)
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  else if (!command.freshProfile.empty())
    ::rmdir(command.freshProfile.c_str());  // still empty: no browser got it
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

void BrowserLaunch::Open(const std::string& address) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = runtimeDir && *runtimeDir ? runtimeDir : "";
  // Where another user could put a page of theirs in its place, the window
  // would show theirs: the page goes where nobody else can move what is in the
  // folder, else in a folder made for it.
  std::string dir = SwapProofPath(runtime.empty() ? "/tmp" : runtime);
  std::string madeDir;
  if (dir.empty()) {
    madeDir = dir = FreshPrivateDir(runtime, "lumio-launch-");
    if (dir.empty()) {
      std::fprintf(stderr,
                   "lumio: no browser window: no folder for its launch page where other users cannot replace it "
                   "(%s). Open the address above in a browser.\n",
                   std::strerror(errno));
      return;
    }
  }
  std::string page = dir + "/lumio-XXXXXX.html";
  const int fd = page.size() < sizeof g_launchPageOnSignal ? ::mkstemps(page.data(), 5) : -1;
  if (fd < 0) {
    if (!madeDir.empty()) ::rmdir(madeDir.c_str());
    return;
  }
  const std::string text = "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                           address + "\"><title>lumio</title><a href=\"" + address + "\">Lumio</a>\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    page_ = page;
    madeDir_ = madeDir;
  }
  std::memcpy(g_launchDirOnSignal, madeDir.c_str(), madeDir.size() + 1);
  std::memcpy(g_launchPageOnSignal, page.c_str(), page.size() + 1);
  for (int signal : {SIGINT, SIGTERM}) std::signal(signal, RemoveLaunchPageAndEnd);
  if (ok) LaunchBrowser(MakeBrowserCommand(page, runtime));
}

void BrowserLaunch::RemovePage() {
  std::lock_guard<std::mutex> lock(mu_);
  if (page_.empty()) return;
  g_launchPageOnSignal[0] = 0;
  g_launchDirOnSignal[0] = 0;
  std::remove(page_.c_str());
  if (!madeDir_.empty()) ::rmdir(madeDir_.c_str());
  page_.clear();
  madeDir_.clear();
}
