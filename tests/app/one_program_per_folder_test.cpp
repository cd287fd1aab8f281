// The real program, started twice: on one run folder, or on one virtual device
// from two run folders, the second ends at once and the first goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/virtual_device.h"
#include "view_fixture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The built program, running in a run folder with LUMIO_NO_BROWSER set.
class Program {
 public:
  Program(const fs::path& runDir, const fs::path& device) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("LUMIO_", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(v);
    }
    env.push_back("LUMIO_NO_BROWSER=1");
    env.push_back("LUMIO_VIRTUAL_DEVICE=" + device.string());
    env.push_back("XDG_CONFIG_HOME=" + (runDir / "config").string());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = (BinaryDir() / "lumio").string();
    char* argv[] = {program.data(), nullptr};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, runDir.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    Kill(SIGKILL);
    close(out_);
    close(err_);
  }
  pid_t pid() const { return pid_; }

  // Reads its output until it has started up in runDir (its address and the
  // folder it took); false when it ended first.
  bool Started(const fs::path& runDir) {
    const std::string mark = "running at http://";
    size_t at, end;
    while ((at = output_.find(mark)) == std::string::npos || (end = output_.find('\n', at)) == std::string::npos ||
           output_.find("\n" + runDir.string() + "\n") == std::string::npos)
      if (!Read(out_, &output_)) return false;
    // HOST:PORT/?token=TOKEN
    const std::string address = output_.substr(at + mark.size(), end - at - mark.size());
    const size_t colon = address.find(':');
    host_ = address.substr(0, colon);
    port_ = std::atoi(address.c_str() + colon + 1);
    token_ = address.substr(address.find("token=") + 6);
    return true;
  }
  // Waits for its end; the wait status.
  int Ended() {
    while (Read(out_, &output_)) {
    }
    while (Read(err_, &errors_)) {
    }
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }
  bool Running() const {
    int status;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  void Kill(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    Ended();
  }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

  // A page load as the window makes it (the first one swaps the printed token for
  // the window's cookie): the program's GUI thread writes the page, so it has
  // finished its start-up and goes on.
  std::string CardPage() {
    httplib::Client client("127.0.0.1", port_);
    const std::string host = host_ + ":" + std::to_string(port_);
    if (cookie_.empty()) {
      auto swap = client.Get(("/?token=" + token_).c_str(), {{"Host", host}});
      if (!swap || swap->status != 200) return "token refused";
      cookie_ = swap->get_header_value("Set-Cookie");
      cookie_ = cookie_.substr(0, cookie_.find(';'));
    }
    auto page = client.Get("/webcv/index.htm", {{"Host", host}, {"Cookie", cookie_}});
    return page && page->status == 200 ? page->body : "no page";
  }
  // The window's event stream as the shell opens it, on a connection of its own,
  // once its first events came; -1 when it does not answer.
  int OpenShell() {
    if (CardPage().find("<html") == std::string::npos) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string host = host_ + ":" + std::to_string(port_);
    const std::string request = "POST /shell/events HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie_ +
                                "\r\nOrigin: http://" + host + "\r\nContent-Length: 0\r\n\r\n";
    std::string in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close(fd);
      return -1;
    }
    while (in.find("data: ") == std::string::npos)
      if (!Read(fd, &in)) {
        close(fd);
        return -1;
      }
    return fd;
  }
  // The × in the window's caption.
  void Close() {
    httplib::Client client("127.0.0.1", port_);
    const std::string host = host_ + ":" + std::to_string(port_);
    client.Post("/shell/close", {{"Host", host}, {"Cookie", cookie_}, {"Origin", "http://" + host}}, "",
                "application/x-www-form-urlencoded");
  }
  // Reads its errors until they hold text; false when it ended or went on 20 s without.
  bool Says(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (errors_.find(text) == std::string::npos) {
      pollfd p{err_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0 ||
          ((p.revents & POLLIN) && !Read(err_, &errors_)))
        return false;
    }
    return true;
  }

 private:
  static bool Read(int fd, std::string* into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string output_, errors_, host_, token_, cookie_;
  int port_ = 0;
};

// Another local user (the tests run as root, which can be anyone).
constexpr uid_t kOtherUser = 65534;

// A process of another local user that opens path read-only and takes an
// exclusive lock on it, holding both until this object goes.
class OtherUsersHold {
 public:
  explicit OtherUsersHold(const fs::path& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char verdict = 'n';  // n: not opened, o: opened, y: opened and locked
      if (setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) verdict = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'o';
      }
      if (write(ready[1], &verdict, 1) == 1 && read(release[0], &verdict, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    if (pid_ > 0 && read(ready[0], &verdict_, 1) != 1) verdict_ = '?';
    close(ready[0]);
  }
  ~OtherUsersHold() {
    close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool opened() const { return verdict_ == 'o' || verdict_ == 'y'; }
  bool held() const { return verdict_ == 'y'; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  char verdict_ = 'n';
};

// The id of a process that has ended.
pid_t EndedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class OneProgramPerFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempDir("folders");
    run = MakeRunFolder("run");
    device = run / "device";
    fs::create_directories(device);
    ASSERT_TRUE(FormatCardImageFile((device / "card.ps2").string()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path MakeRunFolder(const char* name) const {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    fs::copy(SourceDir() / "datacv", dir / "datacv", fs::copy_options::recursive);
    fs::copy(SourceDir() / "webcv", dir / "webcv", fs::copy_options::recursive);
    return dir;
  }
  // Every file under root with the size and hash of its bytes and its time of change.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (const auto& f : fs::recursive_directory_iterator(root))
      if (f.is_regular_file()) {
        const std::string bytes = ReadFileText(f.path());
        files[f.path().string()] = std::to_string(bytes.size()) + "#" + std::to_string(std::hash<std::string>{}(bytes)) +
                                   "@" + std::to_string(fs::last_write_time(f.path()).time_since_epoch().count());
      }
    return files;
  }
  // A second program that must end at once with the message, touching nothing.
  void ExpectRefused(const fs::path& runDir, const Program& first) {
    const std::map<std::string, std::string> before = Tree();
    Program second(runDir, device);
    ASSERT_FALSE(second.Started(runDir)) << "a second program started: " << second.output();
    const int status = second.Ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(second.errors().find("Lumio is already running with this folder"), std::string::npos)
        << second.errors();
    EXPECT_NE(second.errors().find("process " + std::to_string(first.pid())), std::string::npos) << second.errors();
    EXPECT_EQ(Tree(), before);
  }

  // A program that must end at once, naming lockPath and saying what to do,
  // touching nothing.
  void ExpectLockRefused(const fs::path& lockPath) {
    const std::map<std::string, std::string> before = Tree();
    const fs::file_type type = fs::symlink_status(lockPath).type();
    Program program(run, device);
    ASSERT_FALSE(program.Started(run)) << "it started: " << program.output() << program.errors();
    const int status = program.Ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(program.errors().find(lockPath.string()), std::string::npos) << program.errors();
    EXPECT_NE(program.errors().find("emove"), std::string::npos) << program.errors();
    EXPECT_EQ(program.errors().find("already running"), std::string::npos) << program.errors();
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(fs::symlink_status(lockPath).type(), type);
  }

  fs::path root, run, device;
};

TEST_F(OneProgramPerFolderTest, ASecondProgramOnTheSameFoldersEndsAndTheFirstGoesOn) {
  Program first(run, device);
  ASSERT_TRUE(first.Started(run)) << first.output() << first.errors();
  ASSERT_NE(first.CardPage().find("<html"), std::string::npos);
  // Temporaries of the first one's writes, which a second one's start-up would take for a crash's.
  std::ofstream(run / "datacv/.cheats.db.lumio-Ab12Cd") << "being written";
  std::ofstream(device / ".card.ps2.lumio-Ab12Cd") << "being written";

  {
    SCOPED_TRACE("the same run folder");
    ExpectRefused(run, first);
  }
  {
    SCOPED_TRACE("the same device from another run folder");
    ExpectRefused(MakeRunFolder("other"), first);
  }

  EXPECT_TRUE(first.Running());
  EXPECT_NE(first.CardPage().find("<html"), std::string::npos);
  first.Kill(SIGTERM);
}

// Started again just after its window closed, while the closing program still holds the
// folder: the new start waits for it to end instead of taking it for a running one.
TEST_F(OneProgramPerFolderTest, AStartWhileTheWindowClosesWaitsForTheClosingProgram) {
  Program first(run, device);
  ASSERT_TRUE(first.Started(run)) << first.output() << first.errors();
  const fs::path lock = run / "datacv/.lumio.lock";
  const std::string named = std::to_string(first.pid()) + "\n";
  // The program marks its lock on a thread of its own, at once.
  auto lockSays = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFileText(lock) != text)
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::yield();
    return true;
  };
  int shell = first.OpenShell();
  ASSERT_GE(shell, 0);
  close(shell);  // the browser closes the window
  EXPECT_TRUE(lockSays(named + "closing\n"));
  shell = first.OpenShell();  // a reload comes back
  ASSERT_GE(shell, 0);
  EXPECT_TRUE(lockSays(named));
  close(shell);
  ASSERT_TRUE(lockSays(named + "closing\n"));

  // Held still while the second one looks, so that its grace cannot run out first on a slow machine.
  ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
  Program second(run, device);
  EXPECT_TRUE(second.Says("Lumio is closing with this folder (process " + std::to_string(first.pid()) + ")"))
      << second.errors();
  EXPECT_TRUE(first.Running()) << "it ended before the second one looked";
  ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
  first.Close();
  EXPECT_EQ(first.Ended(), 0);
  ASSERT_TRUE(second.Started(run)) << second.output() << second.errors();
  EXPECT_NE(second.CardPage().find("<html"), std::string::npos);
  EXPECT_EQ(second.errors().find("already running"), std::string::npos) << second.errors();
  second.Kill(SIGTERM);
}

TEST_F(OneProgramPerFolderTest, AKilledProgramDoesNotBlockTheNextStart) {
  {
    Program first(run, device);
    ASSERT_TRUE(first.Started(run)) << first.output() << first.errors();
    first.Kill(SIGKILL);
  }
  Program next(run, device);
  ASSERT_TRUE(next.Started(run)) << next.output() << next.errors();
  EXPECT_NE(next.CardPage().find("<html"), std::string::npos);
  // Its lock names it now.
  EXPECT_EQ(ReadFileText(run / "datacv/.lumio.lock"), std::to_string(next.pid()) + "\n");
  EXPECT_EQ(ReadFileText(device / ".lumio.lock"), std::to_string(next.pid()) + "\n");
  next.Kill(SIGTERM);
}

TEST_F(OneProgramPerFolderTest, ALockPathThatIsNotALockFileOfTheUsersStopsTheStart) {
  const fs::path notes = run / "notes.txt";
  struct Case {
    const char* what;
    fs::path folder;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a hard link to a file of the user", run / "datacv", [&](const fs::path& p) { fs::create_hard_link(notes, p); }},
      {"a symbolic link to a file of the user", device, [&](const fs::path& p) { fs::create_symlink(notes, p); }},
      {"a named pipe", run / "datacv", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", device, [](const fs::path& p) { fs::create_directory(p); }},
      {"a lock file of another user", run / "datacv",
       [](const fs::path& p) {
         std::ofstream(p) << "1\n";
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(notes) << "the user's own notes\n";
    const fs::path lock = c.folder / ".lumio.lock";
    c.make(lock);
    ExpectLockRefused(lock);
    EXPECT_EQ(ReadFileText(notes), "the user's own notes\n");
    fs::remove(lock);
    // Nothing was made in the other folder either.
    EXPECT_FALSE(fs::remove(run / "datacv/.lumio.lock"));
    EXPECT_FALSE(fs::remove(device / ".lumio.lock"));
  }
}

TEST_F(OneProgramPerFolderTest, TheLockFilesAreTheUsersAlone) {
  // A lock file that an older Lumio left, readable by every user.
  const fs::path old = run / "datacv/.lumio.lock";
  std::ofstream(old) << EndedProcess() << "\n";
  fs::permissions(old, fs::perms(0644));
  Program program(run, device);
  ASSERT_TRUE(program.Started(run)) << program.output() << program.errors();
  ASSERT_NE(program.CardPage().find("<html"), std::string::npos);
  for (const fs::path& lock : {old, device / ".lumio.lock"}) {
    SCOPED_TRACE(lock.string());
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(OtherUsersHold(lock).opened());
  }
  program.Kill(SIGTERM);
}

TEST_F(OneProgramPerFolderTest, AnOldLockThatAnotherUserHoldsIsNotTakenForARunningLumio) {
  const fs::path old = run / "datacv/.lumio.lock";
  const pid_t gone = EndedProcess();
  std::ofstream(old) << gone << "\n";
  fs::permissions(old, fs::perms(0644));
  OtherUsersHold hold(old);
  ASSERT_TRUE(hold.held());
  ExpectLockRefused(old);
}

}  // namespace
