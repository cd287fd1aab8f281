/*
 * Tests the emulator's command channel from the host's side. SetUp formats a card, creates SAVE
 * with three files of 0x8000, 0x8001 and 0 bytes, starts the emulator and exchanges one card
 * status. Each command follows the same frame: Code resets both running sums and sends the code,
 * arguments go through Put, Check sends the argument sum and reads the verdict, replies come
 * through Get, and Close reads the emulator's closing sum and answers it. The tests cover status
 * replies, unhandled codes, listings, reads of whole and damaged files, clock conversion, rejected
 * argument sums, directory changes and a stop mid-command.
 */
#include <gtest/gtest.h>

#include <vector>

#include "emulator_test_util.h"

namespace {

class EmulatorChannelTest : public CardImageTest {
 protected:
  void SetUp() override {
    CardImageTest::SetUp();
    FormatImage();
    ASSERT_EQ(McCreateDir("SAVE"), 0);
    CardDirEntry save = Lookup("SAVE");
    // Byte i of each file is (i * 13 + size) cut to a byte, so the "over" file starts at 0x01 and
    // ReadFileSendsExactlyTheLength can recompute every byte from the name's size alone.
    for (auto [name, size] : {std::pair{"exact", 0x8000}, std::pair{"over", 0x8001}, std::pair{"empty", 0}}) {
      std::vector<BYTE> data(static_cast<size_t>(size));
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + size);
      ASSERT_EQ(McAddFile(&save, name, data.data(), static_cast<uint32_t>(size)), 0);
    }
    StartEmulator();
    // This first exchange's reply is not checked here; StatusSumsAndCardStatus checks a second
    // one.
    CardStatus();
  }

  uint32_t CardStatus() {
    peer.Code(CMD_CARD_STATUS);
    return peer.GetLong();
  }
  // FIND_FIRST of a 64-byte name field; returns the status and fills entry.
  uint32_t FindFirst(const char* name, CardDirEntry* entry, int firstByte = -1) {
    // strncpy copies at most 63 characters, so the zeroed last byte always ends the name;
    // firstByte then overwrites only the first character.
    char field[64] = {};
    std::strncpy(field, name, 63);
    if (firstByte >= 0) field[0] = static_cast<char>(firstByte);
    peer.Code(CMD_FIND_FIRST);
    peer.PutBlock(field, sizeof field);
    EXPECT_EQ(peer.Check(), 0u);
    uint32_t status = peer.GetLong();
    std::vector<BYTE> e = peer.GetBlock(96);
    std::memcpy(entry, e.data(), 96);
    // The closing sum covers the 4 status bytes and the 96 entry bytes, so a match means the whole
    // reply arrived.
    EXPECT_EQ(peer.Close(), peer.recvSum());
    return status;
  }
  // FIND_NEXT sends no arguments, so there is no Check step.
  uint32_t FindNext(CardDirEntry* entry) {
    peer.Code(CMD_FIND_NEXT);
    uint32_t status = peer.GetLong();
    std::vector<BYTE> e = peer.GetBlock(96);
    std::memcpy(entry, e.data(), 96);
    EXPECT_EQ(peer.Close(), peer.recvSum());
    return status;
  }
  // Entry-taking command with a status reply; returns {status, closing sum}.
  std::pair<uint32_t, uint32_t> EntryCommand(BYTE code, const CardDirEntry& entry) {
    peer.Code(code);
    peer.PutBlock(&entry, sizeof entry);
    EXPECT_EQ(peer.Check(), 0u);
    uint32_t status = peer.GetLong();
    return {status, peer.Close()};
  }
  // The arguments of CMD_ADD_FILE; the caller sends the sum.
  void SendAddFile(const CardDirEntry& parent, const char* name, const std::string& data) {
    char field[32] = {};
    std::strncpy(field, name, 31);
    peer.Code(CMD_ADD_FILE);
    peer.PutBlock(&parent, sizeof parent);
    peer.PutBlock(field, sizeof field);
    peer.PutLong(static_cast<uint32_t>(data.size()));
    peer.PutBlock(data.data(), data.size());
  }
  CardDirEntry Find(const char* save, const char* file) {
    CardDirEntry e{};
    EXPECT_EQ(FindFirst(save, &e), 0u);
    // The empty loop advances until the name matches or FindNext reports the end of the listing.
    while (std::strcmp(e.name, file) != 0 && FindNext(&e) == 0) {
    }
    EXPECT_STREQ(e.name, file);
    return e;
  }

  EmulatorPeer peer;
};

TEST_F(EmulatorChannelTest, StatusSumsAndCardStatus) {
  EXPECT_EQ(CardStatus(), 0u);
  EXPECT_EQ(g_bEmuMounted, 1);

  CardDirEntry save = Find("", "SAVE");
  EXPECT_EQ(save.mode, 0x2784u);
  // A status of 0xFFFFFFFF received as four 0xFF bytes sums to 255, 765, 1785, then 3825 = 0xEF1,
  // so the closing sum covers the status alone.
  auto [status, sum] = EntryCommand(CMD_DELETE_FILE, save);  // not a file
  EXPECT_EQ(status, 0xFFFFFFFFu);
  EXPECT_EQ(sum, 0x00000EF1u);

  CardDirEntry empty = Find("SAVE", "empty");
  EXPECT_EQ(empty.mode, 0x1784u);
  std::tie(status, sum) = EntryCommand(CMD_DELETE_FILE, empty);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(sum, 0u);
}

TEST_F(EmulatorChannelTest, CodesWithoutHandlerAreSwallowed) {
  // None of these codes gets a reply; the probe answering 1 afterwards shows the channel is still
  // in step.
  for (BYTE code : {0, 7, 13, 14, 15, 17, 18, 255}) ASSERT_TRUE(EmulatorPeerPut(code));
  peer.Code(CMD_PROBE);
  EXPECT_EQ(peer.Check(), 0u);
  EXPECT_EQ(peer.GetLong(), 1u);
  EXPECT_EQ(peer.Close(), peer.recvSum());
}

TEST_F(EmulatorChannelTest, FindFirstListsTheRootForNamesNotStartingWithALetter) {
  CardDirEntry e{};
  // Each value replaces the 'X', giving a name whose first byte is not a letter.
  for (int first : {0x00, 0x20, 0x80, 0xFF}) {
    EXPECT_EQ(FindFirst("XSAVE", &e, first), 0u) << first;
    EXPECT_STREQ(e.name, "SAVE");
  }
  EXPECT_EQ(FindFirst("SAVE", &e), 0u);
  EXPECT_STREQ(e.name, "exact");
  EXPECT_EQ(FindFirst("NOPE", &e), 0xFFFFFFFEu);
  EXPECT_EQ(e.name[0], 0) << "the entry is zeroed";

  // After the end of a listing the last entry comes again.
  EXPECT_EQ(FindFirst("", &e), 0u);
  // The root holds only SAVE, so the first FIND_NEXT already ends the listing.
  EXPECT_EQ(FindNext(&e), 0xFFFFFFFDu);
  EXPECT_STREQ(e.name, "SAVE");
  EXPECT_EQ(FindNext(&e), 0xFFFFFFFDu);
  EXPECT_STREQ(e.name, "SAVE");
}

TEST_F(EmulatorChannelTest, ReadFileSendsExactlyTheLength) {
  for (auto [name, size] : {std::pair{"exact", 0x8000}, std::pair{"over", 0x8001}, std::pair{"empty", 0}}) {
    CardDirEntry e = Find("SAVE", name);
    peer.Code(CMD_READ_FILE);
    peer.PutBlock(&e, sizeof e);
    ASSERT_EQ(peer.Check(), 0u);
    // Exactly e.length bytes are taken, zero for "empty", so a matching closing sum also shows no
    // extra byte came before it.
    std::vector<BYTE> data = peer.GetBlock(e.length);
    EXPECT_EQ(peer.Close(), peer.recvSum()) << name;
    ASSERT_EQ(data.size(), static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<BYTE>(i * 13 + size)) << name << i;
  }
}

TEST_F(EmulatorChannelTest, ReadOfADamagedChainEndsWithAWrongSum) {
  CardDirEntry e = Find("SAVE", "over");
  // The emulator still sends 0x9000 bytes, but its closing sum no longer matches what the peer
  // added up.
  e.length = 0x9000;  // longer than its chain
  peer.Code(CMD_READ_FILE);
  peer.PutBlock(&e, sizeof e);
  ASSERT_EQ(peer.Check(), 0u);
  peer.GetBlock(e.length);
  EXPECT_NE(peer.Close(), peer.recvSum());

  e.length = 100;
  e.firstCluster = 0x7000;  // outside the card
  peer.Code(CMD_READ_FILE);
  peer.PutBlock(&e, sizeof e);
  ASSERT_EQ(peer.Check(), 0u);
  // The 100 bytes arrive as zeros and the sum still fails.
  EXPECT_EQ(peer.GetBlock(100), std::vector<BYTE>(100, 0));
  EXPECT_NE(peer.Close(), peer.recvSum());
}

// The host sends UTC; the card keeps Japan time (UTC+9), also across the
// end of a day, a month, a leap February and a year.
TEST_F(EmulatorChannelTest, SetClockKeepsTheCardsZone) {
  struct Case {
    int utc[6];   // hour, minute, second, day, month, year
    int card[6];  // the same, on the card
  } cases[] = {
      {{1, 2, 3, 4, 5, 2000}, {10, 2, 3, 4, 5, 2000}},
      {{15, 0, 0, 12, 12, 2026}, {0, 0, 0, 13, 12, 2026}},
      {{23, 30, 59, 28, 2, 2024}, {8, 30, 59, 29, 2, 2024}},
      {{23, 30, 0, 28, 2, 2026}, {8, 30, 0, 1, 3, 2026}},
      {{20, 15, 0, 31, 12, 2026}, {5, 15, 0, 1, 1, 2027}},
      {{25, 0, 0, 1, 1, 2026}, {25, 0, 0, 1, 1, 2026}},  // no real time: kept as sent
  };
  for (const Case& c : cases) {
    // The trace labels each case as hour*100+minute, e.g. 2330 for the leap-day case.
    SCOPED_TRACE(c.utc[0] * 100 + c.utc[1]);
    peer.Code(CMD_SET_CLOCK);
    for (int i = 0; i < 5; ++i) peer.Put(static_cast<BYTE>(c.utc[i]));
    // The year goes low byte first: 2026 = 0x07EA is sent as 0xEA, then 0x07.
    peer.Put(static_cast<BYTE>(c.utc[5] & 0xFF));
    peer.Put(static_cast<BYTE>(c.utc[5] >> 8));
    EXPECT_EQ(peer.Check(), 0u);
    peer.Code(CMD_PROBE);  // the emulator has taken the clock when it answers the next command
    peer.Check();
    peer.GetLong();
    peer.Close();
    const int card[6] = {McClock.hour, McClock.minute, McClock.second, McClock.day, McClock.month, McClock.year};
    EXPECT_EQ(std::vector<int>(card, card + 6), std::vector<int>(c.card, c.card + 6));
  }
}

TEST_F(EmulatorChannelTest, WrongArgumentSumStopsTheCommand) {
  McClockValue before = McClock;
  peer.Code(CMD_SET_CLOCK);
  // Hour 1 through month 5, then year 0x07D0 = 2000; Check(true) adds 1 to the sum, so the verdict
  // is 1 and the clock stays as it was.
  for (BYTE b : {1, 2, 3, 4, 5, 0xD0, 0x07}) peer.Put(b);
  EXPECT_EQ(peer.Check(true), 1u);
  peer.Code(CMD_PROBE);  // the emulator is back at its loop
  EXPECT_EQ(peer.Check(), 0u);
  EXPECT_EQ(peer.GetLong(), 1u);
  peer.Close();
  EXPECT_EQ(McClock.hour, before.hour);
  EXPECT_EQ(McClock.year, before.year);

  peer.Code(CMD_SET_CLOCK);
  for (BYTE b : {1, 2, 3, 4, 5, 0xD0, 0x07}) peer.Put(b);
  EXPECT_EQ(peer.Check(), 0u);
  peer.Code(CMD_PROBE);
  peer.Check();
  peer.GetLong();
  peer.Close();
  // UTC hour 1 becomes 10 on the card.
  EXPECT_EQ(McClock.hour, 10);  // the card's zone, Japan time
  EXPECT_EQ(McClock.second, 3);
  EXPECT_EQ(McClock.year, 2000);

  // A file whose upload fails its sum is not added.
  SendAddFile(Find("", "SAVE"), "late", "abc");
  EXPECT_EQ(peer.Check(true), 1u);
  CardDirEntry e = Find("SAVE", "empty");
  // "empty" is still the last entry, so "late" was never added.
  EXPECT_EQ(FindNext(&e), 0xFFFFFFFDu) << "nothing after the last file";
}

TEST_F(EmulatorChannelTest, CreateDirAndAddFileOverTheChannel) {
  char name[32] = "NEWSAVE";
  peer.Code(CMD_CREATE_DIR);
  peer.PutBlock(name, sizeof name);
  ASSERT_EQ(peer.Check(), 0u);
  EXPECT_EQ(peer.GetLong(), 0u);
  peer.Close();

  SendAddFile(Find("", "NEWSAVE"), "data.bin", "hello");
  ASSERT_EQ(peer.Check(), 0u);
  EXPECT_EQ(peer.GetLong(), 0u);
  peer.Close();
  CardDirEntry e = Find("NEWSAVE", "data.bin");
  EXPECT_EQ(e.length, 5u);

  // Removing the save reports success, and a second removal of the same entry fails.
  CardDirEntry again = Find("", "NEWSAVE");
  EXPECT_EQ(EntryCommand(CMD_REMOVE_DIR, again).first, 0u);
  // The second removal reuses the same entry, and the status is 0xFFFFFFFF.
  EXPECT_EQ(EntryCommand(CMD_REMOVE_DIR, again).first, 0xFFFFFFFFu);
}

TEST_F(EmulatorChannelTest, StopEndsACommandHalfReceivedWithoutActing) {
  peer.Code(CMD_CREATE_DIR);
  // Only 4 of the 32 name bytes are sent, so the command is still waiting for arguments when the
  // stop comes.
  peer.PutBlock("HALF", 4);
  StopEmulator();
  EXPECT_FALSE(EmulatorRunning());
  // After the stop, the channel refuses any further byte.
  EXPECT_FALSE(EmulatorPeerPut(0));
  ASSERT_EQ(McOpenImage(path_.c_str()), 0);
  CardDirEntry e{};
  // HALF must not be on the card.
  EXPECT_NE(McLookup("HALF", nullptr, &e), 0);
}

}  // namespace
