// Check-out over a scripted device: the refusals, the space test and the
// exact device traffic of a restore.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/form_protocol.h"
#include "save_file_builder.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

namespace {

struct Sent {
  int code;
  Bytes args;
};

// The commands in the host's writes: preamble, code, arguments, sum.
std::vector<Sent> SentCommands(const std::vector<Bytes>& writes) {
  Bytes all;
  for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
  std::vector<Sent> sent;
  size_t at = 0;
  while (at + 9 <= all.size()) {
    EXPECT_TRUE(std::equal(g_cmdPreamble, g_cmdPreamble + 8, all.begin() + static_cast<long>(at)));
    const int code = all[at + 8];
    size_t n = 0;
    switch (code) {
      case CMD_SET_CLOCK: n = 7; break;
      case CMD_FIND_FIRST: n = 64; break;
      case CMD_DELETE_FILE: n = 96; break;
      case CMD_ADD_FILE: {
        const size_t len = at + 9 + 128;
        n = 132 + (static_cast<size_t>(all[len]) << 24 | static_cast<size_t>(all[len + 1]) << 16 |
                   static_cast<size_t>(all[len + 2]) << 8 | all[len + 3]);
        break;
      }
      default: break;
    }
    sent.push_back({code, Bytes(all.begin() + static_cast<long>(at + 9), all.begin() + static_cast<long>(at + 9 + n))});
    at += 9 + n + 4;
  }
  EXPECT_EQ(at, all.size());
  return sent;
}

std::vector<int> Codes(const std::vector<Sent>& sent) {
  std::vector<int> codes;
  for (const Sent& s : sent) codes.push_back(s.code);
  return codes;
}

Bytes EntryBytes(const CardDirEntry& e) {
  const auto* p = reinterpret_cast<const uint8_t*>(&e);
  return Bytes(p, p + sizeof e);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class CheckOutTest : public PipedViewFixture {
 protected:
  void SetUp() override {
    PipedViewFixture::SetUp();
    g_bCardRead = 1;
    RememberCardRead(CardReadKind::kReadable);
    const SYSTEMTIME t{2024, 2, 0, 29, 13, 45, 6, 0};
    Win32SetFixedSystemTime(&t);
  }
  void TearDown() override {
    Win32SetFixedSystemTime(nullptr);
    PipedViewFixture::TearDown();
  }

  void Database(const std::vector<RecordPlan>& records) {
    WriteBytes(Path("datacv/cheats.db"), BuildSaveFile(records));
    view->LoadDatabaseHeaders();
  }

  // The card in the port as it was read (its root listing), then its free space.
  void QueueCardInfo(uint32_t freeKb) {
    QueueRootAsRead();
    pipe->QueueVerdict(0);
    pipe->QueueReply(Concat({ScriptedPipe::BigEndian(77), ScriptedPipe::BigEndian(freeKb)}));
  }
  void QueueClock() { pipe->QueueVerdict(0); }
  void QueueStatus(uint32_t status, uint32_t verdict = 0, bool spoilSum = false) {
    pipe->QueueVerdict(verdict);
    pipe->QueueReply(ScriptedPipe::BigEndian(status), spoilSum);
  }
  void QueueEntry(uint32_t status, const CardDirEntry& entry) {
    pipe->QueueVerdict(0);
    pipe->QueueReply(Concat({ScriptedPipe::BigEndian(status), EntryBytes(entry)}));
  }
  // The root listing of the card read, to its end.
  void QueueRootAsRead() {
    for (int k = 0; k < g_cardItemCount; ++k) QueueEntry(0, g_cardItems[k]->entry);
    QueueEntry(g_cardItemCount > 0 ? 0xFFFFFFFD : 0xFFFFFFFE, CardDirEntry{});
  }
  // The commands of that listing.
  static std::vector<int> RootListing() {
    std::vector<int> codes{CMD_FIND_FIRST};
    codes.insert(codes.end(), static_cast<size_t>(g_cardItemCount), CMD_FIND_NEXT);
    return codes;
  }
  std::vector<int> RootListingThen(std::initializer_list<int> then) {
    std::vector<int> codes = RootListing();
    codes.insert(codes.end(), then);
    return codes;
  }
  // The root listing up to the save's folder, as the device gives it: the saves as read,
  // any other entry in a place of its own.
  CardDirEntry QueueRootUpTo(const std::vector<std::string>& names) {
    CardDirEntry e{};
    for (size_t i = 0; i < names.size(); ++i) {
      e = CardDirEntry{};
      PutText(e.name, sizeof e.name, names[i]);
      e.length = 5;
      e.firstCluster = 40 + static_cast<uint32_t>(i);
      e.entryRef = 0x1000 + static_cast<uint32_t>(i);
      e.mode = 0x2784;
      for (int k = 0; k < g_cardItemCount; ++k)
        if (names[i] == std::string(g_cardItems[k]->entry.name, strnlen(g_cardItems[k]->entry.name, 64)))
          e = g_cardItems[k]->entry;
      QueueEntry(0, e);
    }
    return e;
  }

  std::vector<std::string> Messages() const { return host.MessageTexts(); }

};

RecordPlan Stored(const std::string& folder, const std::string& title, std::vector<StoredFileSpec> files) {
  RecordPlan r;
  r.folder = folder;
  r.title = title;
  r.files = std::move(files);
  return r;
}

const Bytes kClock = {13, 45, 6, 29, 2, 2024 & 0xFF, 2024 >> 8};

TEST_F(CheckOutTest, RefusalsBeforeAnythingIsWritten) {
  AddCardSave(view.get(), {"SAVE1", "T", {}});
  Database({Stored("SAVE1", "Same", {}), Stored("SAVE2", "Same", {}), Stored("SAVE3", "Other", {})});
  struct Case {
    const char* post;
    const char* message;
  };
  const Case cases[] = {
      {"checkout.x=1", "There is nothing selected"},
      {"list=MCDAT000&list=MCDAT001&checkout.x=1", "Duplicate saves for the same game selected. Please reselect."},
      {"list=MCDAT002&list=MCDAT002&checkout.x=1", "Duplicate saves for the same game selected. Please reselect."},
      {"list=MCDAT003&checkout.x=1", kInvalidSelectionMessage},
      {"list=MCDATx&checkout.x=1", kInvalidSelectionMessage},
  };
  for (const Case& c : cases) {
    pipe->writes.clear();
    host.messages.clear();
    QueueCardInfo(100);
    EXPECT_EQ(view->RestoreSavesToCard(c.post), 0) << c.post;
    EXPECT_EQ(Codes(SentCommands(pipe->writes)), RootListingThen({CMD_CARD_INFO})) << c.post;
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message}) << c.post;
  }

  // The card in the port is not the one read: the device says so, or its root lists
  // another save (a device that cannot tell of another card), or no save at all.
  CardDirEntry another = g_cardItems[0]->entry;
  another.created.year = 2010;
  const struct {
    const char* what;
    std::vector<std::pair<uint32_t, CardDirEntry>> listing;
    size_t sent;
  } others[] = {
      {"taken out or changed", {{CARD_STATUS_CHANGED, CardDirEntry{}}}, 1},
      {"the save made at another time", {{0, another}, {0xFFFFFFFD, CardDirEntry{}}}, 2},
      {"a save more", {{0, g_cardItems[0]->entry}, {0, another}}, 2},
      {"no save", {{0xFFFFFFFE, CardDirEntry{}}}, 1},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    pipe->writes.clear();
    host.messages.clear();
    for (const auto& [status, entry] : o.listing) QueueEntry(status, entry);
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT002&checkout.x=1"), 0);
    EXPECT_EQ(SentCommands(pipe->writes).size(), o.sent) << "nothing but the root listing";
    EXPECT_EQ(Messages(), std::vector<std::string>{kNotTheCardReadMessage});
    RememberCardRead(CardReadKind::kReadable);
  }

  g_bCardRead = 0;
  pipe->writes.clear();
  host.messages.clear();
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT002&checkout.x=1"), 0);
  EXPECT_TRUE(pipe->writes.empty());
  EXPECT_EQ(Messages(), std::vector<std::string>{"Memory card not read. Please read Memory card."});
}

// Every file takes whole 1 KB clusters, less those of the card files it
// replaces, and new entries may need a cluster of their save's directory.
TEST_F(CheckOutTest, SpaceIsCountedInClustersPerFile) {
  AddCardSave(view.get(), {"SAVE1", "T1", {{"A", Fill(5000, 1)}}});  // 3 entries: one vacant half
  AddCardSave(view.get(), {"SAVE2", "T2", {}});                       // 2 entries: none
  std::vector<StoredFileSpec> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back({"F" + std::to_string(i), Fill(1, 1)});
  Database({Stored("SAVE1", "R1", {{"B", Fill(1024, 1)}}),
            Stored("SAVE1", "R2", {{"B", Fill(1025, 1)}}),
            Stored("SAVE1", "R3", {{"A", Fill(100, 1)}}),
            Stored("SAVE1", "R4", {{"B", Fill(512, 1)}}),
            Stored("SAVE2", "R5", {{"C", Fill(513, 1)}}),
            Stored("GONE", "R6", {{"C", Fill(99999, 1)}}),
            Stored("SAVE2", "R7", twenty)});
  struct Case {
    const char* post;
    uint32_t freeKb;
    int restored;  // selections that go on to the restore; -1: refused for space
  };
  const Case cases[] = {
      {"list=MCDAT000&", 1, 1},                  // 1024 bytes: 1 cluster, the entry in the vacant half
      {"list=MCDAT001&", 1, -1},                 // 1025 bytes: 2 clusters
      {"list=MCDAT003&list=MCDAT004&", 2, -1},   // 512 + 513 bytes: 2 clusters and a directory cluster
      {"list=MCDAT003&list=MCDAT004&", 3, 2},
      {"list=MCDAT002&", 0, 1},                  // replaces a larger file: 1 - 5 clusters
      {"list=MCDAT002&", 0xFFFFFFFC, 1},
      {"list=MCDAT002&", 0xFFFFFFFB, -1},
      {"list=MCDAT005&list=MCDAT000&", 1, 1},    // a folder that is not on the card needs nothing
      {"list=MCDAT006&", 29, -1},                // 20 bytes in 20 files: 20 clusters and 10 of the directory
      {"list=MCDAT006&", 30, 1},
  };
  for (const Case& c : cases) {
    pipe.reset();  // one scripted pipe at a time
    pipe = std::make_unique<ScriptedPipe>();
    host.messages.clear();
    QueueCardInfo(c.freeKb);
    // Each restore ends at once: the card's root listing turns out empty.
    for (int i = 0; i < c.restored; ++i) {
      QueueClock();
      QueueEntry(1, CardDirEntry{});
    }
    const BOOL result = view->RestoreSavesToCard(c.post);
    const auto codes = Codes(SentCommands(pipe->writes));
    if (c.restored >= 0) {
      EXPECT_EQ(result, 1) << c.post;
      EXPECT_EQ(codes.size(), RootListing().size() + 1u + 2u * static_cast<unsigned>(c.restored)) << c.post;
      for (const auto& m : Messages()) EXPECT_EQ(m.find("Not enough space"), std::string::npos) << c.post;
    } else {
      EXPECT_EQ(result, 0) << c.post;
      EXPECT_EQ(codes, RootListingThen({CMD_CARD_INFO})) << c.post;
      EXPECT_EQ(Messages(), std::vector<std::string>{"Not enough space on memory card. Please reselect less files."})
          << c.post;
    }
  }
}

TEST_F(CheckOutTest, RestoreReplacesFilesOfTheSameNameAndAddsTheOthers) {
  CardItem* save = AddCardSave(view.get(), {"BASLUS-1", "T", {{"icon.sys", Fill(964, 0)}, {"A", Fill(50, 9)}}});
  Database({Stored("BASLUS-1", "My title", {{"A", Fill(70, 1)}, {"icon.sys", Fill(10, 2)}, {"B", Fill(9000, 3)}})});
  QueueCardInfo(100);
  QueueClock();
  const CardDirEntry parent = QueueRootUpTo({"OTHER", "BASLUS-1"});
  QueueClock();
  QueueStatus(0);  // delete A
  QueueStatus(0);  // add A
  QueueClock();    // icon.sys, which is never written
  QueueClock();
  QueueStatus(0);  // add B
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1);
  EXPECT_TRUE(host.messages.empty());

  const auto sent = SentCommands(pipe->writes);
  const size_t at = RootListing().size() - 1;  // where the exchanges after the card info begin, less one
  EXPECT_EQ(Codes(sent), RootListingThen({CMD_CARD_INFO, CMD_SET_CLOCK, CMD_FIND_FIRST, CMD_FIND_NEXT,
                                           CMD_SET_CLOCK, CMD_DELETE_FILE, CMD_ADD_FILE, CMD_SET_CLOCK, CMD_SET_CLOCK,
                                           CMD_ADD_FILE}));
  EXPECT_EQ(sent[at + 2].args, kClock);
  EXPECT_EQ(sent[at + 3].args, Bytes(64, 0));
  EXPECT_EQ(sent[at + 6].args, EntryBytes(CardItemChildren(save)[1]->entry));

  Bytes name(32, 0);
  name[0] = 'A';
  EXPECT_EQ(sent[at + 7].args, Concat({EntryBytes(parent), name, ScriptedPipe::BigEndian(70), Fill(70, 1)}));
  name[0] = 'B';
  EXPECT_EQ(sent[at + 10].args, Concat({EntryBytes(parent), name, ScriptedPipe::BigEndian(9000), Fill(9000, 3)}));
  EXPECT_EQ(host.statusTexts.back(), "Copying (B) to Memory card");
}

TEST_F(CheckOutTest, MissingFolderIsReportedAndSkipped) {
  AddCardSave(view.get(), {"HERE", "T", {{"A", Fill(5, 1)}}});
  AddCardSave(view.get(), {"CHANGED", "T", {}});
  Database({Stored("ABSENT", "Lost game", {{"A", Fill(5, 1)}}),
            Stored("CHANGED", "Changed game", {{"A", Fill(5, 1)}}),
            Stored("HERE", "Kept game", {{"A", Fill(6, 2)}})});
  QueueCardInfo(100);
  // CHANGED: gone from the card since its directory was read.
  QueueClock();
  QueueRootUpTo({"HERE"});
  QueueEntry(1, CardDirEntry{});
  // HERE: written.
  QueueClock();
  QueueRootUpTo({"HERE"});
  QueueClock();
  QueueStatus(0);
  QueueStatus(0);
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&list=MCDAT001&list=MCDAT002&checkout.x=1"), 1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Game Save for Lost game does not exist. Please make a save using the specfic game.",
                            "Game Save for Changed game does not exist. Please make a save using the specfic game."}));
  EXPECT_EQ(Codes(SentCommands(pipe->writes)),
            RootListingThen({CMD_CARD_INFO, CMD_SET_CLOCK, CMD_FIND_FIRST, CMD_FIND_NEXT,
                              CMD_SET_CLOCK, CMD_FIND_FIRST, CMD_SET_CLOCK, CMD_DELETE_FILE, CMD_ADD_FILE}));
}

// A delete or an add that the device refused, did not carry out or answered with a
// spoiled sum stops the check-out at that file: a file whose old copy is still there
// is never added, and no later file or save is written.
TEST_F(CheckOutTest, StopsAtTheFirstFileTheDeviceDidNotWrite) {
  AddCardSave(view.get(), {"SAVE1", "T1", {{"A", Fill(5, 1)}}});
  AddCardSave(view.get(), {"SAVE2", "T2", {}});
  Database({Stored("SAVE1", "R1", {{"A", Fill(6, 2)}, {"B", Fill(7, 3)}}), Stored("SAVE2", "R2", {{"C", Fill(8, 4)}})});
  struct Fault {
    uint32_t status, verdict;
    bool spoilSum;
  };
  const Fault faults[] = {{1, 0, false}, {0xFFFFFFFF, 1, false}, {0, 0, true}};
  for (bool atDelete : {true, false}) {
    for (const Fault& f : faults) {
      pipe.reset();
      pipe = std::make_unique<ScriptedPipe>();
      host.messages.clear();
      QueueCardInfo(100);
      QueueClock();
      QueueRootUpTo({"SAVE1"});
      QueueClock();
      if (atDelete) {
        QueueStatus(f.status, f.verdict, f.spoilSum);
      } else {
        QueueStatus(0);
        QueueStatus(f.status, f.verdict, f.spoilSum);
      }
      EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&list=MCDAT001&checkout.x=1"), 1);
      std::vector<int> codes = RootListingThen({CMD_CARD_INFO, CMD_SET_CLOCK, CMD_FIND_FIRST, CMD_SET_CLOCK,
                                                CMD_DELETE_FILE});
      if (!atDelete) codes.push_back(CMD_ADD_FILE);
      EXPECT_EQ(Codes(SentCommands(pipe->writes)), codes) << atDelete << f.status;
      std::vector<std::string> messages;
      if (f.verdict || f.spoilSum) messages.push_back("Checksum Error");
      // Once the card's own A may be gone, the message says so.
      const std::string lost = std::string(" A ") + (f.spoilSum ? "may be" : "is now") +
                               " missing from the save \"R1\" on the memory card; checking the save out again "
                               "restores it.";
      messages.push_back(atDelete ? "Error deleting file A. Check-out stopped." + (f.spoilSum ? lost : "")
                                  : "Error copying A to Memory card. Check-out stopped." + lost);
      EXPECT_EQ(Messages(), messages) << atDelete << f.status;
    }
  }
}

// While a check-out changes the card, its record on the PC names the save's folder whole,
// also a name that fills its 64-byte field, and each card file deleted before its new copy.
TEST_F(CheckOutTest, TheRecordOfACheckOutNamesTheFolderWhole) {
  const std::string folder(64, 'F');
  CardItem* save = AddCardSave(view.get(), {"F", "T", {{"A", Fill(5, 1)}}});
  std::memcpy(save->entry.name, folder.data(), folder.size());
  Bytes db = BuildSaveFile({Stored("F", "My title", {{"A", Fill(6, 2)}})});
  // The record's folder, after the file's record count.
  std::memcpy(&db[4 + offsetof(SaveRecordHeader, save) + offsetof(CardItem, entry)], folder.data(), folder.size());
  WriteBytes(Path("datacv/cheats.db"), db);
  view->LoadDatabaseHeaders();
  QueueCardInfo(100);
  QueueClock();
  QueueRootUpTo({folder});
  QueueClock();
  QueueStatus(0);  // delete A; then the device stops answering
  EXPECT_THROW(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), ProcessEnded);
  std::string hex;
  for (unsigned char c : folder) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
  EXPECT_EQ(ReadFileText(Path("datacv/checkout.pending")),
            "Lumio check-out in progress, format 2\nsave " + hex + " 000102030405D307 My title\nfile 41\n");
}

// The save folder that the check-out meets on the card is not the one read (made again
// at another time or place, or the device tells of another card): nothing of it is
// deleted, and the message says why.
TEST_F(CheckOutTest, AFolderThatIsNotTheOneReadStopsItBeforeAnyDelete) {
  const CardItem* save = AddCardSave(view.get(), {"SAVE1", "T1", {{"BIG.DAT", Fill(5, 1)}}});
  Database({Stored("SAVE1", "R1", {{"BIG.DAT", Fill(6, 2)}})});
  auto changed = [&](auto change) {
    CardDirEntry e = save->entry;
    change(e);
    return e;
  };
  const struct {
    const char* what;
    uint32_t status;
    CardDirEntry entry;
  } cases[] = {
      {"made at another time", 0, changed([](CardDirEntry& e) { e.created.year = 2010; })},
      {"in another place", 0, changed([](CardDirEntry& e) { e.entryRef += 1; })},
      {"with other clusters", 0, changed([](CardDirEntry& e) { e.firstCluster += 9; })},
      {"the card taken out or changed", CARD_STATUS_CHANGED, CardDirEntry{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pipe.reset();
    pipe = std::make_unique<ScriptedPipe>();
    host.messages.clear();
    RememberCardRead(CardReadKind::kReadable);
    QueueCardInfo(100);
    QueueClock();
    QueueEntry(c.status, c.entry);
    QueueClock();
    QueueStatus(0xFFFFFFFF);  // a delete, should one be sent
    EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 1) << "the card is read again";
    EXPECT_EQ(Codes(SentCommands(pipe->writes)), RootListingThen({CMD_CARD_INFO, CMD_SET_CLOCK, CMD_FIND_FIRST}));
    EXPECT_EQ(Messages(), std::vector<std::string>{"The save folder SAVE1 of \"R1\" on the memory card is not the one "
                                                   "that was read: the memory card was changed since. Nothing was "
                                                   "written to it. Check-out stopped."});
  }
}

}  // namespace
