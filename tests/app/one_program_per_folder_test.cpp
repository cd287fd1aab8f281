// The real program, started twice: on one run folder, or on one virtual device
// from two run folders, the second ends at once and the first goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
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

}  // namespace
