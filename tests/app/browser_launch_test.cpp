// The command that opens the window's browser: its profile is always a private
// folder of the user's, whatever another program put at the usual places.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/browser_launch.h"
#include "view_fixture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

class BrowserCommandTest : public ::testing::Test {
 protected:
  static constexpr const char* kEnvironment[] = {"PATH", "XDG_CACHE_HOME", "HOME", "XDG_RUNTIME_DIR"};
  void SetUp() override {
    root = MakeTempDir("profiles");
    fs::create_directories(root / "bin");
    // A browser that opens nothing and ends.
    std::ofstream(root / "bin/chromium") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root / "bin/chromium", fs::perms(0755));
    runtime = root / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms(0700));
    for (const char* name : kEnvironment)
      if (const char* value = std::getenv(name)) saved[name] = value;
    setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : kEnvironment)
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
      {"a runtime folder in a folder that its group may write", true,
       [&] {
         usualFolder(runtime / "lumio-browser");
         fs::permissions(root, fs::perms(0770));
       },
       false},
      // Others may see the fresh folder's name there, and so the window's.
      {"a profile folder that every user may enter, in a runtime folder others may list", true,
       [&] {
         fs::create_directory(runtime / "lumio-browser");
         fs::permissions(runtime / "lumio-browser", fs::perms(0755));
         fs::permissions(runtime, fs::perms(0755));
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
    if (fs::is_directory(root / "cache/lumio/browser", ec)) {
      EXPECT_TRUE(fs::is_empty(root / "cache/lumio/browser"));
    }
  }
}

// The page that hands the window its address goes where no other user can
// move it and put a page of theirs in its place (which the window, without an
// address bar, would show): else in a private folder made for it. Both go
// once the window is open.
TEST_F(BrowserCommandTest, TheLaunchPageGoesOnlyWhereNoOtherUserCanReplaceIt) {
  // A browser that tells what it was asked to open.
  const fs::path told = root / "told";
  std::ofstream(root / "bin/chromium") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >" << told << ".part && mv "
                                       << told << ".part " << told << "\n";
  enum Where { kRuntime, kTmp, kMadeInTmp };
  struct Case {
    const char* what;
    bool withRuntime;
    fs::perms runtimeMode, rootMode;
    Where where;
  };
  const Case cases[] = {
      {"a runtime folder of the user's alone", true, fs::perms(0700), fs::perms(0755), kRuntime},
      {"a runtime folder open to all with the sticky bit", true, fs::perms(01777), fs::perms(0755), kRuntime},
      {"a runtime folder open to others", true, fs::perms(0777), fs::perms(0755), kMadeInTmp},
      {"a runtime folder in a folder that its group may write", true, fs::perms(0700), fs::perms(0770), kMadeInTmp},
      {"no runtime folder", false, fs::perms(0700), fs::perms(0755), kTmp},
  };
  const std::string address = "http://lumio-0123.localhost:1/?token=abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(told);
    fs::permissions(runtime, c.runtimeMode);
    fs::permissions(root, c.rootMode);
    if (c.withRuntime)
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    BrowserLaunch launch;
    launch.Open(address);
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a safety cap
    while (!fs::exists(told) && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
    std::string page;
    for (std::istringstream args(ReadFileText(told)); std::getline(args, page);)
      if (page.rfind("--app=file://", 0) == 0) break;
    ASSERT_EQ(page.rfind("--app=file://", 0), 0u) << ReadFileText(told);
    page = page.substr(13);
    EXPECT_NE(ReadFileText(page).find(address), std::string::npos);
    const fs::path folder = fs::path(page).parent_path();
    switch (c.where) {
      case kRuntime: EXPECT_EQ(folder, runtime); break;
      case kTmp: EXPECT_EQ(folder, fs::path("/tmp")); break;
      case kMadeInTmp:
        EXPECT_EQ(folder.parent_path(), fs::path("/tmp"));
        EXPECT_EQ(folder.filename().string().rfind("lumio-launch-", 0), 0u) << folder;
        EXPECT_TRUE(IsPrivateFolder(folder.string()));
        break;
    }
    launch.RemovePage();
    EXPECT_FALSE(fs::exists(page));
    if (c.where == kMadeInTmp) {
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

}  // namespace
