// One program per folder: an exclusive lock on a lock file of ours in the
// folder, which the system drops when the process ends, however it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/win32.h"

namespace {
constexpr char kLockFileName[] = ".lumio.lock";

constexpr char kClosingLine[] = "closing\n";

// The process id that a lock file names (0 when it names none yet), and whether
// it says that its holder is closing.
long HolderNamedIn(int fd, bool* closing) {
  char text[48] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || pid <= 0) return 0;
  *closing = *end == '\n' && std::strcmp(end + 1, kClosingLine) == 0;
  return pid;
}

std::string HolderText(bool closing) { return std::to_string(getpid()) + "\n" + (closing ? kClosingLine : ""); }

// What st shows when it is not a lock file of this user (a plain file of one
// name, the user's own); null when it is one.
const char* NotALockFile(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (!S_ISREG(st.st_mode)) return "a named pipe, socket or device";
  if (st.st_uid != geteuid()) return "a file of another user";
  if (st.st_nlink != 1) return "a file with another name too (a hard link)";
  return nullptr;
}
}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

FolderLock::Result FolderLock::Lock(const std::string& folder, bool create, const std::function<bool()>& pause) {
  path_ = folder + "/" + kLockFileName;
  Result result;
  while ((result = LookOnce(create)) == kHeld && holderClosing_ && pause && pause()) {
  }
  return result;
}

std::function<bool()> FolderLock::ClosingWait(std::function<void(std::chrono::milliseconds)> sleep) {
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto waited = std::make_shared<std::chrono::milliseconds>(0);
  return [sleep = std::move(sleep), waited] {
    if (*waited >= kClosingWait) return false;
    sleep(kClosingLook);
    *waited += kClosingLook;
    return true;
  };
}

FolderLock::Result FolderLock::LookOnce(bool create) {
  holder_ = 0;
  holderClosing_ = false;
  struct stat st {};
  // Looked at before it is opened: opening a pipe or a device does things of its own.
  if (lstat(path_.c_str(), &st) == 0) {
    if ((found_ = NotALockFile(st))) return kNotALockFile;
  } else if (errno != ENOENT || !create) {
    error_ = errno;
    return errno == ENOENT ? kNoLockFile : kFailed;
  }
  // Never through a link, never blocked by a pipe put at the name meanwhile.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path_.c_str(), O_RDWR | flags | (create ? O_CREAT : 0), 0600);
  // On a read-only file system the lock file there locks read-only just as well.
  if (fd < 0 && errno == EROFS) fd = open(path_.c_str(), O_RDONLY | flags);
  if (fd < 0) {
    error_ = errno;
    if (lstat(path_.c_str(), &st) == 0 && (found_ = NotALockFile(st))) return kNotALockFile;
    return !create && error_ == ENOENT ? kNoLockFile : kFailed;
  }
  // What was opened decides, not what the name showed a moment before.
  if (fstat(fd, &st) != 0 || (found_ = NotALockFile(st))) {
    error_ = found_ ? 0 : errno;
    close(fd);
    return found_ ? kNotALockFile : kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno;
    const bool held = errno == EWOULDBLOCK;
    if (held) holder_ = HolderNamedIn(fd, &holderClosing_);
    close(fd);
    if (!held) return kFailed;
    // The Lumio it names is gone, yet the lock is held: by some other program.
    return holder_ > 0 && kill(static_cast<pid_t>(holder_), 0) != 0 && errno == ESRCH ? kHeldByAnother : kHeld;
  }
  fd_ = fd;
  return kLocked;
}

void FolderLock::NameHolder() {
  if (fd_ < 0) return;
  // A lock file that an older Lumio made readable by all is the user's alone from now on.
  fchmod(fd_, 0600);
  const std::string text = HolderText(false);
  if (ftruncate(fd_, 0) == 0 && pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    fsync(fd_);
  AddOwnFile(path_, "the lock file of a folder in use");
}

void FolderLock::MarkClosing(bool closing) {
  if (fd_ < 0) return;
  // The first line stays as it is, so a reader meanwhile always finds the holder.
  const std::string text = HolderText(closing);
  if (pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)ftruncate(fd_, static_cast<off_t>(text.size()));
}
