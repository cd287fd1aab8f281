// The command that opens the window's browser: its profile is always a private
// folder of the user's, whatever another program put at the usual places.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/framework/browser_launch.h"
#include "view_fixture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

class BrowserCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempDir("profiles");
    fs::create_directories(root / "bin");
    // A browser that opens nothing and ends.
    std::ofstream(root / "bin/chromium") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root / "bin/chromium", fs::perms(0755));
    runtime = root / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0700));
    for (const char* name : {"PATH", "XDG_CACHE_HOME", "HOME"})
      if (const char* value = std::getenv(name)) saved[name] = value;
    setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"PATH", "XDG_CACHE_HOME", "HOME"})
      if (saved.count(name))
        setenv(name, saved[name].c_str(), 1);
      else
        unsetenv(name);
    fs::remove_all(root);
  }

  // The folder that the command's one --user-data-dir names; empty when none.
  static std::string ProfileOf(const BrowserCommand& command) {
    std::string profile;
    int count = 0;
    for (const std::string& arg : command.args)
      if (arg.rfind("--user-data-dir=", 0) == 0) {
        profile = arg.substr(16);
        ++count;
      }
    return count == 1 ? profile : std::string();
  }
  // Runs the command as the launcher does and waits for its end.
  static void Run(const BrowserCommand& command) {
    std::vector<std::string> args = command.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }

  fs::path root, runtime;
  std::map<std::string, std::string> saved;
};

// A folder of this user's alone: the file is made by a program of the user.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

TEST_F(BrowserCommandTest, TheUsualProfileFolderIsKeptFromRunToRun) {
  // A runtime folder open to all whose sticky bit keeps others from moving what is not theirs, as /tmp.
  for (const fs::perms mode : {fs::perms(0700), fs::perms(01777)}) {
    fs::permissions(runtime, mode);
    const BrowserCommand command = MakeBrowserCommand("/tmp/page.html", runtime.string());
    ASSERT_FALSE(command.args.empty());
    EXPECT_EQ(ProfileOf(command), (runtime / "lumio-browser").string());
    EXPECT_TRUE(IsPrivateFolder(ProfileOf(command)));
    Run(command);
    EXPECT_TRUE(IsPrivateFolder((runtime / "lumio-browser").string()));
  }
}

TEST_F(BrowserCommandTest, RefusedProfileFoldersGiveAFreshPrivateOneThatGoesWithTheBrowser) {
  // A folder of the user's that a link at a profile's place leads to.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  // A usual profile folder of the user's own, as an earlier run left it.
  auto usualFolder = [](const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0700));
  };
  struct Case {
    const char* what;
    bool withRuntime;
    std::function<void()> make;
    // Where the fresh folder goes: a folder whose entries no other user can move.
    bool freshInRuntime;
  };
  const Case cases[] = {
      {"a link in the runtime folder, another user's folder in the cache", true,
       [&] {
         fs::create_directory_symlink(elsewhere, runtime / "lumio-browser");
         fs::create_directories(root / "cache/lumio/browser");
         fs::permissions(root / "cache/lumio", fs::perms(0700));
         fs::permissions(root / "cache/lumio/browser", fs::perms(0700));
         ASSERT_EQ(chown((root / "cache/lumio/browser").c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
      {"no runtime folder, a link in the cache", false,
       [&] {
         fs::create_directories(root / "cache");
         fs::create_directory_symlink(elsewhere, root / "cache/lumio");
       },
       false},
      {"a profile folder that every user may enter", true,
       [&] {
         fs::create_directory(runtime / "lumio-browser");
         fs::permissions(runtime / "lumio-browser", fs::perms(0755));
       },
       true},
      // Others may rename the checked folder away and put one of theirs in its place.
      {"a runtime folder open to others", true,
       [&] {
         usualFolder(runtime / "lumio-browser");
         fs::permissions(runtime, fs::perms(0777));
       },
       false},
      {"a runtime folder in a folder open to others", true,
       [&] {
         usualFolder(runtime / "lumio-browser");
         fs::permissions(root, fs::perms(0777));
       },
       false},
      {"no runtime folder, a cache folder open to others", false,
       [&] {
         usualFolder(root / "cache/lumio");
         usualFolder(root / "cache/lumio/browser");
         fs::permissions(root / "cache", fs::perms(0777));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(root, fs::perms(0700));
    fs::permissions(runtime, fs::perms(0700));
    fs::remove_all(root / "cache");
    fs::remove_all(runtime / "lumio-browser");
    c.make();
    const BrowserCommand command = MakeBrowserCommand("/tmp/page.html", c.withRuntime ? runtime.string() : "");
    ASSERT_FALSE(command.args.empty());
    const std::string profile = ProfileOf(command);
    ASSERT_FALSE(profile.empty()) << "the browser gets the user's everyday profile";
    EXPECT_TRUE(IsPrivateFolder(profile));
    EXPECT_TRUE(fs::is_empty(profile));
    EXPECT_EQ(profile.find(elsewhere.string()), std::string::npos);
    EXPECT_EQ(profile.find((root / "cache").string()), std::string::npos);
    EXPECT_EQ(fs::path(profile).parent_path(), c.freshInRuntime ? runtime : fs::path("/tmp"));
    Run(command);
    EXPECT_FALSE(fs::exists(profile)) << profile;
    fs::remove_all(profile);
    // Nothing went into the folders that another program put there.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::error_code ec;
    if (fs::is_directory(root / "cache/lumio/browser", ec)) EXPECT_TRUE(fs::is_empty(root / "cache/lumio/browser"));
  }
}

}  // namespace
