// The program killed (SIGKILL) at write points spread over a check-out, a save
// delete, a file delete and a format: after the device starts again, the card
// passes `cardtool check` and every save is as it was before the command that
// was cut, or as it is after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../database/save_file_builder.h"
#include "crash_plan.h"
#include "device_commands.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, Bytes>;

// Write points killed at in each operation, spread evenly from the first to the last.
constexpr int kKillPoints = 9;

class CardCrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ResetAllModuleState();
    fs::path bin = fs::current_path();
    victim_ = bin / "card_crash_victim";
    shim_ = bin / "libcard_write_killer.so";
    tool_ = bin.parent_path() / "cardtool";
    for (const fs::path& p : {victim_, shim_, tool_})
      if (!fs::exists(p)) GTEST_SKIP() << "no " << p;
    dir_ = MakeTempDir("crash");
  }
  void TearDown() override {
    ResetAllModuleState();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Card() const { return (dir_ / "card.ps2").string(); }

  // The card and database every run starts from.
  void Prepare() {
    CardImageBuilder(Card())
        .AddSave(kCrashOther)
        .AddFile(kCrashOther, "icon.sys", Fill(964, 1))
        .AddFile(kCrashOther, "KEEP", Fill(7000, 2))
        .AddSave(kCrashTarget)
        .AddFile(kCrashTarget, "icon.sys", Fill(964, 3))
        .AddFile(kCrashTarget, "DATA", Fill(5000, 4))
        .AddFile(kCrashTarget, "OLD", Fill(1500, 5))
        .AddSave("BASLUS-99999")
        .AddFile("BASLUS-99999", "LAST", Fill(2100, 6));
    RecordPlan record;
    record.folder = kCrashTarget;
    record.title = "TARGET";
    record.files = {{"DATA", Fill(9000, 7)}, {"EMPTY", {}}, {"NEW", Fill(2300, 8)}};
    WriteBytes((dir_ / "cheats.db").string(), BuildSaveFile({record}));
  }

  // Runs the operation in a program of its own; killAt 0 kills nowhere and counts the
  // write points. Returns the wait status.
  int RunVictim(const std::string& operation, long killAt, long* count = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("ASAN_OPTIONS=", 0) != 0 && v.rfind("LD_PRELOAD=", 0) != 0) env.push_back(v);
    }
    fs::path countFile = dir_ / "count";
    env.push_back("LD_PRELOAD=" + shim_.string());
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    env.push_back("LUMIO_KILL_MATCH=card.ps2");
    env.push_back("LUMIO_KILL_AT=" + std::to_string(killAt));
    env.push_back("LUMIO_KILL_COUNT=" + countFile.string());
    env.push_back("LUMIO_CRASH_DIR=" + dir_.string());
    env.push_back("LUMIO_CRASH_OPERATION=" + operation);
    std::vector<char*> envp, argv;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = victim_.string(), quiet = "--gtest_brief=1";
    argv = {program.data(), quiet.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
      waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (count) {
      std::ifstream in(countFile);
      in >> *count;
    }
    return status;
  }

  // Starts the device again (it finishes or drops what the kill cut off), checks the
  // card with the card tool and returns its files.
  Files Restart() {
    {
      VirtualDeviceHarness rig{dir_};
      rig.Start();
      EXPECT_EQ(host::CardStatus(), CARD_STATUS_CARD);
      rig.Stop();
    }
    std::string cmd = "'" + tool_.string() + "' check '" + Card() + "' > '" + (dir_ / "check.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFileText(dir_ / "check.txt");
    return CardImageBuilder(Card(), false).Files();
  }

  fs::path victim_, shim_, tool_, dir_;
};

TEST_P(CardCrashTest, AKillAtAnyWriteLeavesTheCardBeforeOrAfterTheCommand) {
  const std::string operation = GetParam();
  Prepare();
  const Files before = CardImageBuilder(Card(), false).Files();
  long total = 0;
  ASSERT_EQ(RunVictim(operation, 0, &total), 0);
  ASSERT_GT(total, 0);
  const Files after = Restart();
  ASSERT_NE(after, before);

  for (int i = 0; i < kKillPoints; ++i) {
    const long at = 1 + (total - 1) * i / (kKillPoints - 1);
    SCOPED_TRACE(operation + " killed at write " + std::to_string(at) + " of " + std::to_string(total));
    Prepare();
    int status = RunVictim(operation, at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const Files now = Restart();
    // Every other save byte for byte as it was (a format takes the whole card).
    for (const auto& [name, data] : before) {
      if (operation == "format" || name.rfind(kCrashTarget, 0) == 0) continue;
      EXPECT_TRUE(now.count(name) && now.at(name) == data) << name;
    }
    if (operation == "checkout") {
      // Commands one by one: each file of the save is old, new or between its delete and add.
      for (const auto& [name, data] : now) {
        bool old = before.count(name) && before.at(name) == data, fresh = after.count(name) && after.at(name) == data;
        EXPECT_TRUE(old || fresh) << name;
      }
    } else {
      EXPECT_TRUE(now == before || now == after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CardCrashTest, ::testing::Values("checkout", "delete-save", "delete-file", "format"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
