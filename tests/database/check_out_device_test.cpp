// Check-out against the virtual device when the card holds other tools' empty
// files and when the device misbehaves at a delete or an add: the card stays
// sound, other saves are untouched, and every file is its old or its new self.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"
#include "save_file_builder.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

// The PC's disk fills up at the N-th flush of a card journal (0: never): that flush,
// and every one after it, fails as a full disk makes it fail.
int s_journalSyncsUntilFull = 0;

// Another program copies the card image s_otherCard over s_card in place, keeping the
// card's size and modification time, right after the N-th flush of the card or of its
// journal (0: never); s_cardSyncs counts those flushes.
std::string s_card, s_otherCard;
int s_copyOverAtCardSync = 0;
int s_cardSyncs = 0;
// Or the card is taken out at the N-th flush (renamed to s_aside) and s_otherCard put in
// its place, as a user swaps cards.
std::string s_aside;
int s_swapAtCardSync = 0;

void CopyOtherCardOver() {
  const std::vector<char> other = [] {
    std::ifstream in(s_otherCard, std::ios::binary);
    return std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }();
  const int fd = open(s_card.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st;
  bool done = fd >= 0 && fstat(fd, &st) == 0 && !other.empty() &&
              pwrite(fd, other.data(), other.size(), 0) == static_cast<ssize_t>(other.size());
  if (done) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    done = futimens(fd, times) == 0;
  }
  if (fd >= 0) close(fd);
  if (!done) ADD_FAILURE() << "cannot copy " << s_otherCard << " over " << s_card;
}

void SwapOtherCardIn() {
  if (std::rename(s_card.c_str(), s_aside.c_str()) != 0 || std::rename(s_otherCard.c_str(), s_card.c_str()) != 0)
    ADD_FAILURE() << "cannot swap " << s_otherCard << " in for " << s_card;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  const std::string_view name(path, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  const bool journal = name.ends_with(".journal");
  if (journal && s_journalSyncsUntilFull > 0 && --s_journalSyncsUntilFull == 0) {
    s_journalSyncsUntilFull = 1;
    errno = ENOSPC;
    return -1;
  }
  const int r = static_cast<int>(syscall(SYS_fdatasync, fd));
  if (!s_card.empty() && (name == s_card || name == s_card + ".journal")) {
    ++s_cardSyncs;
    if (s_cardSyncs == s_copyOverAtCardSync) CopyOtherCardOver();
    if (s_cardSyncs == s_swapAtCardSync) SwapOtherCardIn();
  }
  return r;
}

namespace {

const char kSave[] = "BASLUS-21050";
const char kOther[] = "BESLES-50000";

struct FaultCase {
  const char* name;
  DeviceFault fault;
};

class CheckOutDeviceTest : public ViewFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    rig.Card()
        .AddSave(kSave)
        .AddFile(kSave, "icon.sys", Fill(964, 0))
        .AddFile(kSave, "DATA", Fill(5000, 2))
        .AddFile(kSave, "EMPTY", {})
        .AddSave(kOther)
        .AddFile(kOther, "KEEP", Fill(3000, 4))
        .AddFile(kOther, "ALSO", {});
    // The empty file as another tool stores it: no chain, the end mark in the whole field.
    ASSERT_EQ(McOpenImage(rig.CardPath().c_str()), 0);
    CardDirEntry e{};
    ASSERT_EQ(McLookup(kSave, "EMPTY", &e), 0);
    BYTE c[CARD_CLUSTER_SIZE];
    McReadCluster(e.entryRef & 0xFFFF, c);
    std::memset(c + (e.entryRef >> 31) * MC_ENTRY_SIZE + 0x10, 0xFF, 4);
    McWriteCluster(e.entryRef & 0xFFFF, c);
    ASSERT_EQ(McFlush(), 0);
    McCloseImage();
    before_ = Files();

    RecordPlan record;
    record.folder = kSave;
    record.title = "MY SAVE DATA";
    record.files = {{"DATA", Fill(9000, 7)}, {"EMPTY", Fill(5, 8)}, {"NEW", Fill(300, 9)}};
    newFiles_ = {{"DATA", record.files[0].data}, {"EMPTY", record.files[1].data}, {"NEW", record.files[2].data}};
    WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({record}));
    rig.Start();
    view->ReadCardDirectory();
    g_bCardRead = 1;
    view->LoadDatabaseHeaders();
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }

  std::map<std::string, Bytes> Files() { return rig.Card().Files(); }

  // The check-out stopped with one message, which holds stopped, and the next read
  // shows the other card put in the port, with its one save.
  void ExpectStoppedThenOtherCardRead(const std::string& stopped) {
    const std::vector<std::string> messages = host.MessageTexts();
    EXPECT_EQ(messages.size(), 1u);
    for (const std::string& m : messages) EXPECT_NE(m.find(stopped), std::string::npos) << m;
    view->ReadCardDirectory();
    EXPECT_EQ(g_cardItemCount, 1);
    if (g_cardItemCount > 0) {
      EXPECT_STREQ(g_cardItems[0]->entry.name, "BESLES-70000");
    }
  }

  // The card lost DATA and nothing else; a second check-out puts every file of the save on it.
  void ExpectLostOnlyDataThenRestored() {
    rig.Stop();
    std::map<std::string, Bytes> expected = before_;
    expected.erase(std::string(kSave) + "/DATA");
    EXPECT_EQ(Files(), expected);
    rig.Start();
    view->ReadCardDirectory();
    host.messages.clear();
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
    EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
    rig.Stop();
    for (const auto& [name, data] : newFiles_) expected[std::string(kSave) + "/" + name] = data;
    EXPECT_EQ(Files(), expected);
  }

  VirtualDeviceHarness rig;
  std::map<std::string, Bytes> before_;
  std::map<std::string, Bytes> newFiles_;
};

TEST_F(CheckOutDeviceTest, ReplacesEmptyFilesOfOtherTools) {
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  rig.Stop();
  std::map<std::string, Bytes> after = Files();
  std::map<std::string, Bytes> expected = before_;
  for (const auto& [name, data] : newFiles_) expected[std::string(kSave) + "/" + name] = data;
  EXPECT_EQ(after, expected);
}

TEST_P(CheckOutDeviceTest, AFaultStopsItAndEveryFileIsOldOrNew) {
  rig.device().AimFault(GetParam().fault);
  bool ended = false;
  try {
    view->RestoreSavesToCard("list=MCDAT000&checkout.x=1");
  } catch (const ProcessEnded&) {
    ended = true;
  }
  std::vector<std::string> messages = host.MessageTexts();
  if (!ended && !messages.empty()) {
    EXPECT_TRUE(messages.back().find("Check-out stopped.") != std::string::npos ||
                messages.back() == kNotTheCardReadMessage)
        << messages.back();
  }
  rig.Stop();

  std::map<std::string, Bytes> after = Files();
  // Without a word, the check-out must have written every file (a reply cut short
  // can still carry the true status).
  if (messages.empty()) {
    for (const auto& [name, data] : newFiles_) EXPECT_EQ(after[std::string(kSave) + "/" + name], data) << name;
  }
  for (const auto& [name, data] : before_)
    if (name.rfind(kOther, 0) == 0) {
      EXPECT_EQ(after[name], data) << name;
    }
  for (const auto& [name, data] : after) {
    if (name.rfind(kSave, 0) != 0) continue;
    auto old = before_.find(name);
    auto fresh = newFiles_.find(name.substr(sizeof kSave));
    bool isOld = old != before_.end() && old->second == data;
    bool isNew = fresh != newFiles_.end() && fresh->second == data;
    EXPECT_TRUE(isOld || isNew) << name;
  }
}

// Stopped between the delete of DATA and its add: the message says that DATA is missing
// now and how to get it back, and checking the save out again does.
TEST_F(CheckOutDeviceTest, AStopBetweenADeleteAndItsAddNamesTheFileTheCardLost) {
  rig.device().AimFault({DeviceFaultKind::kSpoilVerdict, CMD_ADD_FILE, 1});
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{
                                     "Checksum Error",
                                     "Error copying DATA to Memory card. Check-out stopped. DATA is now missing from "
                                     "the save \"MY SAVE DATA\" on the memory card; checking the save out again "
                                     "restores it."}));
  EXPECT_FALSE(std::filesystem::exists(Path("datacv/checkout.pending"))) << "the message told the user already";
  ExpectLostOnlyDataThenRestored();
}

// The window closed while the stop's message was shown, so nobody read it: the record of
// the check-out stays, and the next start names the file the card lacks.
TEST_F(CheckOutDeviceTest, AStopThatNobodySawIsToldAtTheNextStart) {
  rig.device().AimFault({DeviceFaultKind::kSpoilVerdict, CMD_ADD_FILE, 1});
  host.windowClosed = true;
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(Path("datacv/checkout.pending")));

  host.windowClosed = false;
  host.messages.clear();
  ReportCutOffCheckOut(view.get());
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"A check-out onto the memory card was cut off before it "
                                                          "ended. These files are missing from the memory card: DATA "
                                                          "of the save \"MY SAVE DATA\". Checking the save out again "
                                                          "restores them."});
  EXPECT_FALSE(std::filesystem::exists(Path("datacv/checkout.pending")));
  ExpectLostOnlyDataThenRestored();
}

// The record of what the check-out changes cannot be written on the PC: nothing is
// sent to the card.
TEST_F(CheckOutDeviceTest, ARecordThatCannotBeWrittenStopsItBeforeTheCard) {
  Win32FailNextTemporaryFiles(1, ENOSPC);
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 0);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"The check-out was not started: its record " +
                                                          Path("datacv/checkout.pending") +
                                                          " could not be written (No space left on device)."});
  rig.Stop();
  EXPECT_EQ(Files(), before_);
}

TEST_F(CheckOutDeviceTest, AFullPcDiskBetweenADeleteAndItsAddIsNamed) {
  // The second journal the device writes (the add's) does not fit on the PC's disk.
  s_journalSyncsUntilFull = 2;
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  s_journalSyncsUntilFull = 0;
  EXPECT_EQ(host.MessageTexts(),
            std::vector<std::string>{"Error copying DATA to Memory card: the PC's disk is full, so the memory card "
                                     "image could not be written. Check-out stopped. DATA is now missing from the "
                                     "save \"MY SAVE DATA\" on the memory card; checking the save out again "
                                     "restores it."});
  ExpectLostOnlyDataThenRestored();
}

// Another card put in between the delete of DATA and its add: its save in the same place
// gets nothing, the card taken out lacks DATA (and says so), and the next read shows the
// card in the port.
TEST_F(CheckOutDeviceTest, ACardSwappedInDuringTheCheckOutGetsNothing) {
  rig.Stop();
  const std::string otherPath = (rig.dir / kOtherCardName).string();
  CardImageBuilder(otherPath).AddSave("BESLES-70000").AddFile("BESLES-70000", "GAME", Fill(2000, 5));
  const Bytes other = ReadBytes(otherPath);
  rig.Start();
  rig.device().AimFault({DeviceFaultKind::kCardSwapped, CMD_ADD_FILE, 1});

  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  EXPECT_EQ(host.MessageTexts(),
            std::vector<std::string>{"While DATA was copied to Memory card, the memory card in port 0 was taken out "
                                     "or changed. Check-out stopped. DATA may be missing from the save \"MY SAVE "
                                     "DATA\" on the memory card that was in port 0; checking the save out again onto "
                                     "that card restores it. When that card is read again, Lumio says what it "
                                     "lacks."});
  view->ReadCardDirectory();
  ASSERT_EQ(g_cardItemCount, 1);
  EXPECT_STREQ(g_cardItems[0]->entry.name, "BESLES-70000");

  rig.Stop();
  EXPECT_EQ(ReadBytes(rig.CardPath()), other);
  CardImageBuilder(rig.CardPath(), false).Files();  // sound
  std::map<std::string, Bytes> expected = before_;
  expected.erase(std::string(kSave) + "/DATA");
  EXPECT_EQ(CardImageBuilder(otherPath, false).Files(), expected);
}

// Another card moved in, or copied over the card in place, while a command of the
// check-out runs: the card in the port gets nothing, the check-out stops and says the
// card was changed, and the next read shows the card in the port.
TEST_F(CheckOutDeviceTest, ACardChangedWhileACommandRunsGetsNothing) {
  rig.Stop();
  const std::string otherPath = (rig.dir / kOtherCardName).string();
  CardImageBuilder(otherPath).AddSave("BESLES-70000").AddFile("BESLES-70000", "GAME", Fill(2000, 5));
  const Bytes other = ReadBytes(otherPath);
  const Bytes card = ReadBytes(rig.CardPath());
  const struct {
    const char* what;
    DeviceFault fault;
  } cases[] = {
      {"moved in after the delete of DATA", {DeviceFaultKind::kCardSwapped, CMD_DELETE_FILE, 1, kAfterItRan}},
      {"moved in while DATA is added", {DeviceFaultKind::kCardSwapped, CMD_ADD_FILE, 1, kWhileItRuns}},
      {"copied over while DATA is added", {DeviceFaultKind::kCardRewritten, CMD_ADD_FILE, 1, kWhileItRuns}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(rig.CardPath(), card);
    WriteBytes(otherPath, other);
    rig.Start();
    view->ReadCardDirectory();
    host.messages.clear();
    rig.device().AimFault(c.fault);
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
    ExpectStoppedThenOtherCardRead(
        "While DATA was copied to Memory card, the memory card in port 0 was taken out or changed. Check-out "
        "stopped.");

    rig.Stop();
    EXPECT_EQ(ReadBytes(rig.CardPath()), other);
    CardImageBuilder(rig.CardPath(), false).Files();  // sound
    if (c.fault.kind == DeviceFaultKind::kCardSwapped) {
      std::map<std::string, Bytes> expected = before_;
      expected.erase(std::string(kSave) + "/DATA");
      EXPECT_EQ(CardImageBuilder(otherPath, false).Files(), expected);
    }
  }
}

// Another program copies another card over the image right after a flush of the
// check-out, its journal's or the image's: the check-out stops and says the card was
// changed, the card in the port stays byte for byte as it was copied in, no journal
// is left for it, and the next read shows it.
TEST_F(CheckOutDeviceTest, ACardCopiedOverTheImageAtAnyFlushGetsNothing) {
  rig.Stop();
  s_card = rig.CardPath();
  s_otherCard = (rig.dir / kOtherCardName).string();
  CardImageBuilder(s_otherCard).AddSave("BESLES-70000").AddFile("BESLES-70000", "GAME", Fill(2000, 5));
  const Bytes other = ReadBytes(s_otherCard);
  const Bytes card = ReadBytes(s_card);
  const std::string journal = s_card + ".journal";

  // The flushes of a check-out that nothing disturbs.
  rig.Start();
  view->ReadCardDirectory();
  s_cardSyncs = 0;
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  ASSERT_TRUE(host.messages.empty()) << host.messages[0].text;
  const int flushes = s_cardSyncs;
  ASSERT_GE(flushes, 8) << "a journal and an image flush for each delete and add";
  rig.Stop();

  for (int at = 1; at <= flushes; ++at) {
    SCOPED_TRACE("copied over after flush " + std::to_string(at));
    WriteBytes(s_card, card);
    rig.Start();
    view->ReadCardDirectory();
    host.messages.clear();
    s_cardSyncs = 0;
    s_copyOverAtCardSync = at;
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
    s_copyOverAtCardSync = 0;
    ExpectStoppedThenOtherCardRead("the memory card in port 0 was taken out or changed. Check-out stopped.");
    rig.Stop();
    EXPECT_TRUE(ReadBytes(s_card) == other);
    EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::file_size(journal) == 0);
  }
  s_card.clear();
}

// The card taken out (renamed away, another put in its place) right after the device
// wrote the delete of DATA, or DATA's new copy, into it: the device answers that the card
// changed, so the check-out cannot know what that card holds. Its message says that DATA
// may be missing from that card, never that it is or that the delete failed; the record
// stays through a read of the card put in and a start with that card in the port, and
// Read card with the card taken out back names what it really lacks.
TEST_F(CheckOutDeviceTest, ACardTakenOutAtAWriteIsToldWhatItMayLackUntilItIsBack) {
  rig.Stop();
  s_card = rig.CardPath();
  s_otherCard = (rig.dir / kOtherCardName).string();
  s_aside = (rig.dir / "aside.ps2").string();
  CardImageBuilder(s_otherCard).AddSave("BESLES-70000").AddFile("BESLES-70000", "GAME", Fill(2000, 5));
  const Bytes other = ReadBytes(s_otherCard);
  const Bytes card = ReadBytes(s_card);
  const std::string pending = Path("datacv/checkout.pending");
  const std::string mayLack =
      " Check-out stopped. DATA may be missing from the save \"MY SAVE DATA\" on the memory card that was in port 0; "
      "checking the save out again onto that card restores it. When that card is read again, Lumio says what it "
      "lacks.";
  const struct {
    const char* what;
    int flush;  // the image's flush of the delete, then of the add
    std::string stopped;
    bool lacksData;
  } cases[] = {
      {"the delete of DATA written", 2,
       "While DATA was deleted from Memory card, the memory card in port 0 was taken out or changed." + mayLack, true},
      {"the new DATA written", 4,
       "While DATA was copied to Memory card, the memory card in port 0 was taken out or changed." + mayLack, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.Stop();
    WriteBytes(s_card, card);
    WriteBytes(s_otherCard, other);
    rig.Start();
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    host.messages.clear();
    s_cardSyncs = 0;
    s_swapAtCardSync = c.flush;
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
    s_swapAtCardSync = 0;
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{c.stopped});
    EXPECT_TRUE(std::filesystem::exists(pending));

    // The card put in is read, then the program starts with it in the port: the record stays.
    host.messages.clear();
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    ASSERT_EQ(g_cardItemCount, 1);
    EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
    ReportCutOffCheckOut(view.get());
    EXPECT_EQ(host.MessageTexts(),
              std::vector<std::string>{"A check-out onto the memory card was cut off before it ended, and the memory "
                                       "card in port 0 is not the one it wrote to. These files may be missing from "
                                       "the memory card it wrote to: DATA of the save \"MY SAVE DATA\". Checking the "
                                       "save out again onto that card restores them. When that card is read again, "
                                       "Lumio says what it lacks."});
    EXPECT_TRUE(std::filesystem::exists(pending));

    // The card taken out is back: Read card names what it lacks, and the record goes.
    std::filesystem::rename(s_card, s_otherCard);
    std::filesystem::rename(s_aside, s_card);
    host.messages.clear();
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    EXPECT_EQ(host.MessageTexts(),
              std::vector<std::string>{
                  c.lacksData ? "A check-out onto the memory card was cut off before it ended. These files are missing "
                                "from the memory card: DATA of the save \"MY SAVE DATA\". Checking the save out again "
                                "restores them."
                              : "A check-out onto the memory card was cut off before it ended. No file is missing from "
                                "the memory card, but the check-out may not have written every file of the save \"MY "
                                "SAVE DATA\"; checking the save out again finishes it."});
    EXPECT_FALSE(std::filesystem::exists(pending));
    rig.Stop();
    std::map<std::string, Bytes> expected = before_;
    if (c.lacksData)
      expected.erase(std::string(kSave) + "/DATA");
    else
      expected[std::string(kSave) + "/DATA"] = newFiles_["DATA"];
    EXPECT_EQ(Files(), expected);
  }
  s_card.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckOutDeviceTest,
    ::testing::Values(FaultCase{"SilentAtDelete", {DeviceFaultKind::kStopAnswering, CMD_DELETE_FILE, 1}},
                      FaultCase{"SilentAtAdd", {DeviceFaultKind::kStopAnswering, CMD_ADD_FILE, 2}},
                      FaultCase{"SpoiledSumAtDelete", {DeviceFaultKind::kSpoilSum, CMD_DELETE_FILE, 2}},
                      FaultCase{"SpoiledSumAtAdd", {DeviceFaultKind::kSpoilSum, CMD_ADD_FILE, 1}},
                      FaultCase{"SpoiledVerdictAtDelete", {DeviceFaultKind::kSpoilVerdict, CMD_DELETE_FILE, 1}},
                      FaultCase{"SpoiledVerdictAtAdd", {DeviceFaultKind::kSpoilVerdict, CMD_ADD_FILE, 2}},
                      FaultCase{"FailureAtDelete", {DeviceFaultKind::kStatus, CMD_DELETE_FILE, 2, 0xFFFFFFFF}},
                      FaultCase{"FailureAtAdd", {DeviceFaultKind::kStatus, CMD_ADD_FILE, 3, 0xFFFFFFFF}},
                      FaultCase{"ShortAtDelete", {DeviceFaultKind::kShortTransfer, CMD_DELETE_FILE, 1, 2}},
                      FaultCase{"ShortAtAdd", {DeviceFaultKind::kShortTransfer, CMD_ADD_FILE, 1, 2}},
                      // The device tells of another card when the check-out first looks at the card.
                      FaultCase{"CardChanged", {DeviceFaultKind::kStatus, CMD_FIND_FIRST, 1, CARD_STATUS_CHANGED}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
