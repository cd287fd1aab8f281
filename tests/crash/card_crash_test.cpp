// The program killed (SIGKILL) at write points spread over a check-out, a save
// delete, a file delete and a format: after the device starts again, the card
// passes `cardtool check` and every save is as it was before the command that
// was cut, or as it is after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../database/save_file_builder.h"
#include "card_journal_bytes.h"
#include "crash_plan.h"
#include "device_commands.h"
#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

extern char** environ;

namespace {

// Set by a test: every rename in this process fails with this error, as in a folder
// that does not let the program rename (0: renames work).
int s_renameError = 0;

}  // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (s_renameError) {
    errno = s_renameError;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, Bytes>;

// Write points killed at in each operation, spread evenly from the first to the last.
constexpr int kKillPoints = 9;

// The programs the crash tests run, and the card and database every run starts from.
class CrashRig {
 public:
  // The programs it killed cannot remove what they made: their temporary folder
  // is one of the rig's, removed here.
  ~CrashRig() {
    std::error_code ec;
    if (!victimsTmp_.empty()) fs::remove_all(victimsTmp_, ec);
  }

  void SetUp(const fs::path& dir) {
    fs::path bin = fs::current_path();
    victim_ = bin / "card_crash_victim";
    shim_ = bin / "libcard_write_killer.so";
    tool_ = bin.parent_path() / "cardtool";
    for (const fs::path& p : {victim_, shim_, tool_}) ASSERT_TRUE(fs::exists(p)) << "the build gives no " << p;
    dir_ = dir;
    victimsTmp_ = MakeTempDir("victims");
  }

  std::string Card() const { return (dir_ / "card.ps2").string(); }
  std::string Journal() const { return Card() + ".journal"; }

  // Made once and put in as a fresh file, as a format would; the device that opened the
  // card since the last run finished the journal that run left.
  void Prepare() {
    EXPECT_FALSE(fs::exists(Journal()) && fs::file_size(Journal()) > 0) << "a journal nobody finished";
    PutCardImage(Card(), CardMadeOnce("crash", [](const std::string& path) {
                 CardImageBuilder(path)
                     .AddSave(kCrashOther)
                     .AddFile(kCrashOther, "icon.sys", Fill(964, 1))
                     .AddFile(kCrashOther, "KEEP", Fill(7000, 2))
                     .AddSave(kCrashTarget)
                     .AddFile(kCrashTarget, "icon.sys", Fill(964, 3))
                     .AddFile(kCrashTarget, "DATA", Fill(5000, 4))
                     .AddFile(kCrashTarget, "OLD", Fill(1500, 5))
                     .AddSave("BASLUS-99999")
                     .AddFile("BASLUS-99999", "LAST", Fill(2100, 6));
                 }));
    RecordPlan record;
    record.folder = kCrashTarget;
    record.title = "TARGET";
    record.files = {{"DATA", Fill(9000, 7)}, {"EMPTY", {}}, {"NEW", Fill(2300, 8)}};
    WriteBytes((dir_ / "cheats.db").string(), BuildSaveFile({record}));
  }

  // Runs the operation in a program of its own; killAt 0 kills nowhere and counts the
  // write points (the calls named by calls, or all, to files whose path holds match).
  // Returns the wait status.
  int RunVictim(const std::string& operation, long killAt, long* count = nullptr, const std::string& match = "card.ps2",
                const std::string& calls = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("ASAN_OPTIONS=", 0) != 0 && v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("TMPDIR=", 0) != 0)
        env.push_back(v);
    }
    fs::path countFile = dir_ / "count";
    env.push_back("LD_PRELOAD=" + shim_.string());
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    env.push_back("LUMIO_KILL_MATCH=" + match);
    if (!calls.empty()) env.push_back("LUMIO_KILL_CALLS=" + calls);
    env.push_back("LUMIO_KILL_AT=" + std::to_string(killAt));
    env.push_back("LUMIO_KILL_COUNT=" + countFile.string());
    env.push_back("LUMIO_CRASH_DIR=" + dir_.string());
    env.push_back("LUMIO_CRASH_OPERATION=" + operation);
    env.push_back("TMPDIR=" + victimsTmp_.string());
    if (!appDir_.empty()) env.push_back("LUMIO_CRASH_APP_DIR=" + appDir_.string());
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

  // Runs the operation and kills it right after the journal of its first change
  // reached the disk, before the card was touched.
  void KillAfterTheJournal(const std::string& operation) {
    int status = RunVictim(operation, 1, nullptr, "card.ps2.journal", "fdatasync");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_GT(fs::file_size(Journal()), 0u);
  }

  // `cardtool COMMAND card.ps2`: its exit status, and its output and errors in out.
  int RunTool(const std::string& command, std::string* out) const {
    const fs::path text = dir_ / "tool.txt";
    std::string cmd = "'" + tool_.string() + "' " + command + " '" + Card() + "' > '" + text.string() + "' 2>&1";
    int status = std::system(cmd.c_str());
    *out = ReadFileText(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path victim_, shim_, tool_, dir_, victimsTmp_;
  // The killed program's own folder, when not one of its own.
  fs::path appDir_;
};

class CardCrashTest : public ::testing::TestWithParam<const char*>, public CrashRig {
 protected:
  void SetUp() override {
    ResetAllModuleState();
    dir_ = MakeTempDir("crash");
    CrashRig::SetUp(dir_);
  }
  void TearDown() override {
    ResetAllModuleState();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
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
    std::string out;
    EXPECT_EQ(RunTool("check", &out), 0) << out;
    return CardImageBuilder(Card(), false).Files();
  }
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

// The journal a kill leaves, met by another card or by another tool's changes, or
// cut short itself, with the program and the card tool that open the card.
class CardJournalTest : public ViewFixture, public CrashRig {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    fs::create_directories(dir / "device");
    CrashRig::SetUp(dir / "device");
  }

  // Read card in the program on the device of the card's folder; the messages it showed.
  std::vector<std::string> ReadCard() {
    host.messages.clear();
    VirtualDeviceHarness rig{dir_};
    rig.Start();
    view->CmdReadCard("readCard.x=1");
    rig.Stop();
    return host.MessageTexts();
  }

  // The program started in its folder on the device of the card's folder; the messages it showed.
  std::vector<std::string> StartUp() {
    host.messages.clear();
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    UsbioSetDeviceProvider(CreateVirtualDeviceProvider(dir_.c_str()));
    view->OnInitialUpdate();
    UsbClose();
    UsbioSetDeviceProvider(nullptr);
    fs::current_path(before);
    return host.MessageTexts();
  }

  // A save's delete run whole, then run again from the start and killed once its
  // journal reached the disk: the card as the whole delete left it (and its files).
  Bytes KillADeleteAfterItsJournal(Files* afterFiles) {
    Prepare();
    EXPECT_EQ(RunVictim("delete-save", 0), 0);
    const Bytes after = ReadFileBytes(Card());
    *afterFiles = CardImageBuilder(Card(), false).Files();
    Prepare();
    KillAfterTheJournal("delete-save");
    return after;
  }

  // The card tool finds the card sound.
  void ExpectSound() {
    std::string out;
    EXPECT_EQ(RunTool("check", &out), 0) << out;
  }

  // The card as a whole command left it (with its files), sound, and its journal empty.
  void ExpectFinished(const Bytes& after, const Files& afterFiles) {
    EXPECT_EQ(ReadFileBytes(Card()), after);
    EXPECT_FALSE(fs::exists(Journal()) && fs::file_size(Journal()) > 0);
    ExpectSound();
    EXPECT_EQ(CardImageBuilder(Card(), false).Files(), afterFiles);
  }
};

// A journal that a kill left is for the card it was made for: another card copied
// over that card or moved onto its path is never written, not even by a command
// that only reads, and the journal is kept aside under a name that says so.
TEST_F(CardJournalTest, AJournalLeftByAKillReachesNoOtherCard) {
  for (const char* operation : {"delete-save", "checkout"}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(operation) + (move ? ", another card moved over it" : ", another card copied over it"));
      for (const fs::path& p : fs::directory_iterator(dir_)) fs::remove(p);
      Prepare();
      KillAfterTheJournal(operation);
      const Bytes journal = ReadFileBytes(Journal()), killed = ReadFileBytes(Card());

      // Commands that read see the finished change through the journal and write nothing.
      std::string out;
      EXPECT_EQ(RunTool("list", &out), 0) << out;
      if (std::string(operation) == "delete-save") {
        EXPECT_EQ(out.find(kCrashTarget), std::string::npos) << out;
      }
      EXPECT_EQ(ReadFileBytes(Card()), killed);
      EXPECT_EQ(ReadFileBytes(Journal()), journal);

      const std::string otherPath = (dir_ / "other.ps2").string();
      const Bytes other = CardMadeOnce("journal: another card", [](const std::string& path) {
        CardImageBuilder(path)
            .AddSave("BESLES-11111")
            .AddFile("BESLES-11111", "icon.sys", Fill(964, 11))
            .AddFile("BESLES-11111", "GAME", Fill(20000, 12))
            .AddSave("BASLUS-22222")
            .AddFile("BASLUS-22222", "GAME", Fill(3000, 13));
      });
      PutCardImage(otherPath, other);
      if (move) {
        fs::rename(otherPath, Card());
      } else {
        std::ofstream(Card(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
      }

      for (const char* command : {"list", "check"}) {
        EXPECT_EQ(RunTool(command, &out), 1) << command;
        EXPECT_NE(out.find("card.ps2.journal"), std::string::npos) << out;
        EXPECT_NE(out.find("not applied"), std::string::npos) << out;
        EXPECT_EQ(ReadFileBytes(Card()), other) << command;
        EXPECT_EQ(ReadFileBytes(Journal()), journal) << command;
      }

      // The program shows the card as it is and says why the change was not made.
      // A file of the user's by the name kept for refused journals stays as it is.
      const std::string refused = Journal() + ".refused";
      const std::string kept = move ? refused : refused + ".2";
      if (!move) WriteBytes(refused, Bytes{'m', 'i', 'n', 'e'});
      const std::vector<std::string> messages = ReadCard();
      EXPECT_EQ(messages.size(), 1u);
      for (const std::string& m : messages) {
        EXPECT_NE(m.find(kept), std::string::npos) << m;
        EXPECT_NE(m.find("not applied"), std::string::npos) << m;
      }
      EXPECT_EQ(g_cardItemCount, 2);
      EXPECT_EQ(ReadFileBytes(Card()), other);
      EXPECT_FALSE(fs::exists(Journal()) && fs::file_size(Journal()) > 0);
      EXPECT_EQ(ReadFileBytes(kept), journal);
      if (!move) {
        EXPECT_EQ(ReadFileBytes(refused), (Bytes{'m', 'i', 'n', 'e'}));
      }
      ExpectSound();
      EXPECT_TRUE(ReadCard().empty()) << "the journal is refused once";
    }
  }
}

// Another tool that knows nothing of the journal changes the card after the kill: it
// deletes one save and adds another, writing the pages it changes in place. The
// program then keeps those changes and refuses the journal.
TEST_F(CardJournalTest, AReplayNeverOverwritesWhatAnotherToolChangedSince) {
  Prepare();
  KillAfterTheJournal("delete-save");
  const Bytes journal = ReadFileBytes(Journal()), killed = ReadFileBytes(Card());

  fs::create_directories(dir / "tool");
  const std::string copy = (dir / "tool" / "card.ps2").string();
  fs::copy_file(Card(), copy);
  ASSERT_EQ(McOpenImage(copy.c_str()), 0);
  CardDirEntry gone;
  ASSERT_EQ(McLookup("BASLUS-99999", nullptr, &gone), 0);
  ASSERT_EQ(McRemoveDir(&gone), 0);
  McCloseImage();
  CardImageBuilder(copy, false).AddSave("BASLUS-77777").AddFile("BASLUS-77777", "NEWDATA", Fill(3000, 10));
  const Bytes changed = ReadFileBytes(copy);
  ASSERT_EQ(changed.size(), killed.size());
  {
    std::fstream card(Card(), std::ios::binary | std::ios::in | std::ios::out);
    for (size_t at = 0; at < changed.size(); at += CARD_PAGE_SIZE) {
      if (std::equal(changed.begin() + at, changed.begin() + at + CARD_PAGE_SIZE, killed.begin() + at)) continue;
      card.seekp(static_cast<std::streamoff>(at));
      card.write(reinterpret_cast<const char*>(changed.data() + at), CARD_PAGE_SIZE);
    }
  }
  ASSERT_EQ(ReadFileBytes(Card()), changed);

  const std::vector<std::string> messages = ReadCard();
  EXPECT_EQ(messages.size(), 1u);
  for (const std::string& m : messages) EXPECT_NE(m.find("not applied"), std::string::npos) << m;
  EXPECT_EQ(ReadFileBytes(Card()), changed);
  EXPECT_EQ(ReadFileBytes(Journal() + ".refused"), journal);
  ExpectSound();
  EXPECT_EQ(CardImageBuilder(Card(), false).ReadFile("BASLUS-77777", "NEWDATA"), Fill(3000, 10));
  EXPECT_TRUE(CardImageBuilder(Card(), false).Files().count(std::string(kCrashTarget) + "/DATA"));
}

// Killed at any write of the journal's replay, the next opening replays it again and
// the card ends as the command left it.
TEST_F(CardJournalTest, AKillDuringTheReplayLeavesAJournalThatReplaysAgain) {
  for (const char* operation : {"delete-save", "delete-file"}) {
    SCOPED_TRACE(operation);
    Prepare();
    ASSERT_EQ(RunVictim(operation, 0), 0);
    const Files after = CardImageBuilder(Card(), false).Files();
    Prepare();
    KillAfterTheJournal(operation);
    const Bytes journal = ReadFileBytes(Journal()), killed = ReadFileBytes(Card());
    long total = 0;
    ASSERT_EQ(RunVictim("read", 0, &total), 0);
    ASSERT_GT(total, 2) << "the replay writes pages, flushes them and empties the journal";
    EXPECT_EQ(CardImageBuilder(Card(), false).Files(), after);
    for (long at = 1; at <= total; ++at) {
      SCOPED_TRACE("replay killed at write " + std::to_string(at) + " of " + std::to_string(total));
      WriteBytes(Card(), killed);
      WriteBytes(Journal(), journal);
      const int status = RunVictim("read", at);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_TRUE(ReadCard().empty());
      ExpectSound();
      EXPECT_EQ(CardImageBuilder(Card(), false).Files(), after);
    }
  }
}

// A refused journal that cannot be kept aside, because every name for it is taken or
// the folder does not let it be renamed, stays where it is, untouched: a box says where
// it is and what to do, and every change of the card fails until it can be kept aside.
TEST_F(CardJournalTest, ARefusedJournalThatCannotBeKeptAsideBlocksEveryChange) {
  struct RenamesWorkAgain {
    ~RenamesWorkAgain() { s_renameError = 0; }
  } renamesWorkAgain;
  for (bool namesTaken : {true, false}) {
    SCOPED_TRACE(namesTaken ? "every name taken" : "the folder refuses the rename");
    for (const fs::path& p : fs::directory_iterator(dir_)) fs::remove(p);
    Prepare();
    KillAfterTheJournal("delete-save");
    const Bytes journal = ReadFileBytes(Journal());
    // Another card copied over the one the journal was made for.
    const Bytes card = CardMadeOnce("journal: a small card", [](const std::string& path) {
      CardImageBuilder(path).AddSave("BESLES-11111").AddSave("BASLUS-22222").AddFile("BASLUS-22222", "GAME",
                                                                                   Fill(3000, 13));
    });
    WriteBytes(Card(), card);
    auto refusedName = [&](int n) { return Journal() + ".refused" + (n == 1 ? "" : "." + std::to_string(n)); };
    if (namesTaken) {
      for (int n = 1; n <= 100; ++n) WriteBytes(refusedName(n), Bytes{'x'});
    } else {
      s_renameError = EROFS;
    }

    VirtualDeviceHarness rig{dir_};
    rig.Start();
    host.messages.clear();
    view->CmdReadCard("readCard.x=1");
    const std::vector<std::string> box = host.MessageTexts();
    ASSERT_EQ(box.size(), 1u);
    EXPECT_NE(box[0].find(Journal() + " could not be set aside"), std::string::npos) << box[0];
    EXPECT_NE(box[0].find("The card is not changed until the journal is set aside: move it out of"),
              std::string::npos)
        << box[0];
    EXPECT_EQ(g_cardItemCount, 2);

    host.messages.clear();
    view->CmdDeleteSaves("list=MEMC000&DELSAVE.x=1");
    view->ReadCardDirectory();  // as the card page that follows does
    view->CmdFormat("format.x=1");
    const std::vector<std::string> failures = host.MessageTexts();
    EXPECT_NE(std::find(failures.begin(), failures.end(), "Error deleting save"), failures.end());
    EXPECT_NE(std::find(failures.begin(), failures.end(), "Format FAILED"), failures.end());
    EXPECT_EQ(ReadFileBytes(Card()), card);
    EXPECT_EQ(ReadFileBytes(Journal()), journal);

    // A name set free, or a folder that lets it rename again: the journal is kept aside
    // at the next change, which is then made.
    if (namesTaken) {
      fs::remove(refusedName(100));
    } else {
      s_renameError = 0;
    }
    const std::string kept = refusedName(namesTaken ? 100 : 1);
    view->ReadCardDirectory();
    host.messages.clear();
    view->CmdDeleteSaves("list=MEMC000&DELSAVE.x=1");
    EXPECT_TRUE(host.MessageTexts().empty()) << host.MessageTexts()[0];
    rig.Stop();
    EXPECT_EQ(ReadFileBytes(kept), journal);
    EXPECT_EQ(CardImageBuilder(Card(), false).List().size(), 1u);
    ExpectSound();
  }
}

// A power cut while the image takes a command's pages can leave a page torn where a
// disk sector ends: part of it new, the rest old. Each part of a journal page as it
// was before or as it is after is still that card's, and the replay finishes it.
TEST_F(CardJournalTest, APageTornByAPowerCutIsFinishedByTheReplay) {
  Files afterFiles;
  const Bytes after = KillADeleteAfterItsJournal(&afterFiles);
  const Bytes killed = ReadFileBytes(Card());
  ASSERT_EQ(killed.size(), after.size());

  // Every page the command changes, torn another way: its data new and its spare area
  // old, the reverse, new up to the end of its first disk sector, or new whole.
  Bytes torn = killed;
  int pages = 0;
  for (size_t at = 0; at < torn.size(); at += CARD_PAGE_SIZE) {
    if (std::equal(killed.begin() + at, killed.begin() + at + CARD_PAGE_SIZE, after.begin() + at)) continue;
    const size_t sectorEnd = 512 - at % 512;
    const size_t newFrom[] = {0, CARD_PAGE_DATA, 0, 0}, newTo[] = {CARD_PAGE_DATA, CARD_PAGE_SIZE, sectorEnd,
                                                                    CARD_PAGE_SIZE};
    const int way = pages++ % 4;
    std::copy(after.begin() + at + newFrom[way], after.begin() + at + newTo[way], torn.begin() + at + newFrom[way]);
  }
  ASSERT_GE(pages, 4);
  WriteBytes(Card(), torn);

  EXPECT_TRUE(ReadCard().empty());
  ExpectFinished(after, afterFiles);
}

// After an update, the journal the version before left (its form "LMJ2") beside a card
// that its cut-off write left half changed: the command's first pages written whole, in
// their order, the rest as they were. The program finishes the command. One that meets a
// torn page, which it cannot tell from another card's, is refused, and the box never
// says the card was not changed: it may hold part of that change.
TEST_F(CardJournalTest, AJournalOfTheVersionBeforeFinishesTheCardItsWriteLeftHalfChanged) {
  Files afterFiles;
  const Bytes after = KillADeleteAfterItsJournal(&afterFiles);
  const Bytes before = ReadFileBytes(Card());
  const JournalPages pages = CardJournalPages(ReadFileBytes(Journal()));
  ASSERT_GE(pages.size(), 2u);
  const Bytes journal = PreviousCardJournalBytes(before, pages);
  auto withPages = [&](size_t count) {
    Bytes card = before;
    for (size_t i = 0; i < count; ++i)
      std::copy(pages[i].second.begin(), pages[i].second.end(), card.begin() + size_t{pages[i].first} * CARD_PAGE_SIZE);
    return card;
  };
  ASSERT_EQ(withPages(pages.size()), after);

  for (size_t written = 0; written <= pages.size(); ++written) {
    SCOPED_TRACE(std::to_string(written) + " of " + std::to_string(pages.size()) + " pages written");
    WriteBytes(Card(), withPages(written));
    WriteBytes(Journal(), journal);
    EXPECT_TRUE(ReadCard().empty());
    ExpectFinished(after, afterFiles);
  }

  // A page torn where its first disk sector ends, new before it and old after it.
  Bytes torn = before;
  auto tearable = std::find_if(pages.begin(), pages.end(), [&](const auto& p) {
    const size_t at = size_t{p.first} * CARD_PAGE_SIZE;
    return !std::equal(p.second.begin(), p.second.begin() + static_cast<long>(512 - at % 512), before.begin() + at);
  });
  ASSERT_NE(tearable, pages.end());
  const size_t at = size_t{tearable->first} * CARD_PAGE_SIZE;
  std::copy(tearable->second.begin(), tearable->second.begin() + static_cast<long>(512 - at % 512), torn.begin() + at);
  WriteBytes(Card(), torn);
  WriteBytes(Journal(), journal);
  const std::vector<std::string> box = ReadCard();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].find("was not changed"), std::string::npos) << box[0];
  EXPECT_NE(box[0].find("not applied"), std::string::npos) << box[0];
  EXPECT_NE(box[0].find("the card may hold part of that change"), std::string::npos) << box[0];
  EXPECT_EQ(ReadFileBytes(Card()), torn);
  EXPECT_EQ(ReadFileBytes(Journal() + ".refused"), journal);
}

// A check-out cut off at any write leaves its record: the next start looks at the card
// and names exactly the files it lacks (a journal the device finished leaves none
// missing), once; a start after a check-out that ended says nothing.
TEST_F(CardJournalTest, AStartAfterACutOffCheckOutNamesOnlyTheFilesTheCardLacks) {
  appDir_ = dir;
  const std::string data = std::string(kCrashTarget) + "/DATA";
  Prepare();
  long total = 0;
  ASSERT_EQ(RunVictim("checkout", 0, &total), 0);
  ASSERT_TRUE(CardImageBuilder(Card(), false).Files().count(data));
  EXPECT_TRUE(StartUp().empty());

  const std::string cut = "A check-out onto the memory card was cut off before it ended. ";
  int lacking = 0, holding = 0;
  for (int i = 0; i < kKillPoints; ++i) {
    const long at = 1 + (total - 1) * i / (kKillPoints - 1);
    SCOPED_TRACE("check-out killed at write " + std::to_string(at) + " of " + std::to_string(total));
    Prepare();
    const int status = RunVictim("checkout", at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::vector<std::string> messages = StartUp();
    ReadCard();
    const bool held = CardImageBuilder(Card(), false).Files().count(data) > 0;
    ++(held ? holding : lacking);
    EXPECT_EQ(messages, std::vector<std::string>{
                            held ? cut + "No file is missing from the memory card, but the check-out may not have "
                                         "written every file of the save \"TARGET\"; checking the save out again "
                                         "finishes it."
                                 : cut + "These files are missing from the memory card: DATA of the save "
                                         "\"TARGET\". Checking the save out again restores them."});
    EXPECT_TRUE(StartUp().empty()) << "told once";
  }
  EXPECT_GT(lacking, 0) << "no kill fell between the delete of DATA and its add";
  EXPECT_GT(holding, 0);
}

// Another card put in after the kill, with the save's folder made at another time or
// without it: the start says that the card in the port is not the one the check-out
// wrote to, and what that card may lack, until that card is read.
TEST_F(CardJournalTest, AStartAfterACutOffCheckOutSaysWhenTheCardInThePortIsAnother) {
  appDir_ = dir;
  Prepare();
  long total = 0;
  ASSERT_EQ(RunVictim("checkout", 0, &total), 0);
  for (bool sameFolder : {true, false}) {
    SCOPED_TRACE(sameFolder ? "the other card has a folder of that name" : "the other card lacks the folder");
    for (const fs::path& p : fs::directory_iterator(dir_)) fs::remove(p);
    Prepare();
    const int status = RunVictim("checkout", total / 2);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string otherPath = (dir_ / "other.ps2").string();
    CardImageBuilder other(otherPath);
    other.AddSave("BESLES-11111").AddFile("BESLES-11111", "GAME", Fill(3000, 12));
    if (sameFolder) other.AddSave(kCrashTarget, {2004, 5, 6, 7, 8, 9}).AddFile(kCrashTarget, "DATA", Fill(500, 13));
    fs::rename(otherPath, Card());

    const std::vector<std::string> told = {
        "A check-out onto the memory card was cut off before it ended, and the memory card in port 0 is not the one "
        "it wrote to. These files may be missing from the memory card it wrote to: DATA of the save \"TARGET\". "
        "Checking the save out again onto that card restores them. When that card is read again, Lumio says what "
        "it lacks."};
    EXPECT_EQ(StartUp(), told);
    EXPECT_EQ(StartUp(), told) << "told until that card is read";
  }
}

// A killed program never cleans up after itself: what it made in the temporary
// folder goes with the rig that started it.
TEST(CrashRigTest, KilledProgramsLeaveNothingInTheTemporaryFolder) {
  const fs::path tmp = MakeTempDir("tmp");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  {
    CrashRig rig;
    fs::create_directories(tmp / "crash");
    rig.SetUp(tmp / "crash");
    rig.Prepare();
    rig.KillAfterTheJournal("delete-save");
    fs::remove_all(tmp / "crash");
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::vector<std::string> left;
  for (const fs::path& p : fs::directory_iterator(tmp)) left.push_back(p.filename());
  fs::remove_all(tmp);
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
