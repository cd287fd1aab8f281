// Opens a page in the user's browser without waiting for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/shell_page.h"

extern char** environ;

namespace {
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

void LaunchBrowser(const char* file, const char* profileDir) {
  const std::string url = std::string("file://") + file;
  std::vector<std::string> args;
  std::string program = FindProgram({"chromium", "chromium-browser", "google-chrome"});
  if (!program.empty()) {
    args = {program, "--app=" + url, "--window-size=840,700"};
    // A profile of the window's own: it starts without the questions of a new browser.
    if (profileDir && *profileDir)
      args.insert(args.end(), {std::string("--user-data-dir=") + profileDir, "--no-first-run",
                               "--no-default-browser-check"});
  } else {
    program = FindProgram({"xdg-open"});
    if (program.empty()) return;
    args = {program, url};
  }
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
  if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ) == 0)
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}
