// One program per folder: an exclusive lock on a lock file of ours in the
// folder, which the system drops when the process ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/win32/win32.h"

namespace {
constexpr char kLockFileName[] = ".lumio.lock";

// The process id that a lock file names; 0 when it names none (yet).
long HolderNamedIn(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && (*end == '\n' || *end == '\0') && pid > 0 ? pid : 0;
}
}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

FolderLock::Result FolderLock::Lock(const std::string& folder, bool create) {
  path_ = folder + "/" + kLockFileName;
  // Never through a link, never blocked by a pipe put at the name.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path_.c_str(), O_RDWR | flags | (create ? O_CREAT : 0), 0666);
  // A lock file another user made: a read-only descriptor locks it just as well.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path_.c_str(), O_RDONLY | flags);
  if (fd < 0) {
    error_ = errno;
    return !create && errno == ENOENT ? kNoLockFile : kFailed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    const bool held = errno == EWOULDBLOCK;
    if (held) holder_ = HolderNamedIn(fd);
    close(fd);
    return held ? kHeld : kFailed;
  }
  fd_ = fd;
  return kLocked;
}

void FolderLock::NameHolder() {
  if (fd_ < 0) return;
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd_, 0) == 0 && pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    fsync(fd_);
  AddOwnFile(path_, "the lock file of a folder in use");
}
