// The device knows its card as a console does: another card put in between two
// commands, or the image rewritten in place by another program, is not the card
// the host had. The command that meets it fails, and so does every card command
// until the host asks for the card status; an entry of the old card is never
// written through on the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device_commands.h"
#include "emulator/emulator.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace host;

class CardChangeTest : public VirtualDeviceFixture {
 protected:
  void SetUp() override {
    VirtualDeviceFixture::SetUp();
    PutCards();
  }

  // The card in the port and the other card beside it, each as it was made.
  void PutCards() {
    rig.Stop();
    // Both cards hold one save in the same place: its entry and first cluster are the same.
    PutCardImage(rig.CardPath(), CardMadeOnce("change: in the port", [](const std::string& path) {
                   CardImageBuilder(path).AddSave("BASLUS-1").AddFile("BASLUS-1", "data", Pattern(3000, 4));
                 }));
    other_ = CardMadeOnce("change: the other", [](const std::string& path) {
      CardImageBuilder(path).AddSave("BESLES-2", CardStamp{2004, 1, 2, 3, 4, 5}).AddFile("BESLES-2", "OTHER",
                                                                                          Pattern(3000, 9));
    });
    PutCardImage((rig.dir / kOtherCardName).string(), other_);
    rig.Start();
    ASSERT_EQ(CardStatus(), CARD_STATUS_CARD);
    save_ = Find("", "BASLUS-1");
    data_ = Find("BASLUS-1", "data");
  }

  // The second card, as another tool sees it: sound, and holding what it held.
  void ExpectOtherCardUntouched(const fs::path& at) {
    rig.Stop();
    EXPECT_EQ(ReadFileBytes(at), other_);
    ASSERT_EQ(McOpenImage(at.c_str()), 0);
    EXPECT_TRUE(McCheckCard().empty());
    McCloseImage();
  }

  std::vector<BYTE> other_;
  CardDirEntry save_{};
  CardDirEntry data_{};
};

TEST_F(CardChangeTest, ACardRewrittenInPlaceBetweenTwoCommandsIsAnotherCard) {
  // Another program writes the other card's bytes into the same file.
  std::ofstream(rig.CardPath(), std::ios::binary | std::ios::in | std::ios::out)
      .write(reinterpret_cast<const char*>(other_.data()), static_cast<std::streamsize>(other_.size()));
  ASSERT_EQ(fs::file_size(rig.CardPath()), other_.size());

  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, data_), CARD_STATUS_CHANGED);
  EXPECT_EQ(AddFile(save_, "NEW", Pattern(100, 1)), CARD_STATUS_CHANGED) << "until the host asks for the card status";
  CardDirEntry e{};
  EXPECT_EQ(FindFirst("", &e), CARD_STATUS_CHANGED);

  // The next read shows the card that is in the port now.
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"BESLES-2"});
  EXPECT_EQ(ReadFile(Find("BESLES-2", "OTHER")), Pattern(3000, 9));
  ExpectOtherCardUntouched(rig.CardPath());
}

TEST_F(CardChangeTest, AnEntryOfTheOldCardIsNotWrittenThroughOnTheNewOne) {
  fs::rename(rig.dir / kOtherCardName, rig.CardPath());
  ASSERT_EQ(CardStatus(), CARD_STATUS_CARD) << "the host was told of the new card";
  const CardDirEntry newSave = Find("", "BESLES-2");
  ASSERT_EQ(newSave.entryRef, save_.entryRef);
  ASSERT_EQ(newSave.firstCluster, save_.firstCluster);

  EXPECT_EQ(AddFile(save_, "NEW", Pattern(100, 1)), 0xFFFFFFFFu);
  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, data_), 0xFFFFFFFFu);
  EXPECT_EQ(EntryCommand(CMD_REMOVE_DIR, save_), 0xFFFFFFFFu);
  ExpectOtherCardUntouched(rig.CardPath());
}

TEST_F(CardChangeTest, TheCardSwappedFaultTradesTheCardsBeforeItsCommand) {
  rig.device().AimFault({DeviceFaultKind::kCardSwapped, CMD_DELETE_FILE, 1});
  EXPECT_EQ(FreeKB() > 0, true) << "other commands do not count";
  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, data_), CARD_STATUS_CHANGED);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_EQ(Names(List("")), std::vector<std::string>{"BESLES-2"});
  // The card taken out lies where the other one was, as it was.
  rig.Stop();
  EXPECT_EQ(CardImageBuilder((rig.dir / kOtherCardName).string(), false).List("BASLUS-1"),
            std::vector<std::string>{"data"});
  ExpectOtherCardUntouched(rig.CardPath());
}

// The card changes while a command runs: moved away with the other card moved in, or
// the other card's bytes copied over it in place with its size and times kept. A command
// that meets the change before it wrote writes nothing to either file and says the card
// changed; one that wrote first leaves its change on the card it wrote, and the next
// command notices. Then the next card status reads the card now in the port.
TEST_F(CardChangeTest, ACardChangedWhileACommandRunsGetsNothingOfTheOldCard) {
  const struct {
    const char* what;
    DeviceFaultKind kind;
    uint8_t code;  // the command it meets: an add to the save, or a new folder
    uint32_t moment;
    uint32_t status;
  } cases[] = {
      {"moved in while the add runs", DeviceFaultKind::kCardSwapped, CMD_ADD_FILE, kWhileItRuns, CARD_STATUS_CHANGED},
      {"moved in after the add ran", DeviceFaultKind::kCardSwapped, CMD_ADD_FILE, kAfterItRan, 0},
      {"copied over before the add", DeviceFaultKind::kCardRewritten, CMD_ADD_FILE, kBeforeTheCommand,
       CARD_STATUS_CHANGED},
      {"copied over while the add runs", DeviceFaultKind::kCardRewritten, CMD_ADD_FILE, kWhileItRuns,
       CARD_STATUS_CHANGED},
      {"copied over while a folder is made", DeviceFaultKind::kCardRewritten, CMD_CREATE_DIR, kWhileItRuns,
       CARD_STATUS_CHANGED},
      {"copied over after the add ran", DeviceFaultKind::kCardRewritten, CMD_ADD_FILE, kAfterItRan, 0},
      // Right before the device's last look at the card: it writes nothing.
      {"moved in once the add's journal is on the disk", DeviceFaultKind::kCardSwapped, CMD_ADD_FILE, kJournalOnDisk,
       CARD_STATUS_CHANGED},
      {"copied over once the delete's journal is on the disk", DeviceFaultKind::kCardRewritten, CMD_REMOVE_DIR,
       kJournalOnDisk, CARD_STATUS_CHANGED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutCards();
    const std::vector<BYTE> taken = ReadFileBytes(rig.CardPath());
    rig.device().AimFault({c.kind, c.code, 1, c.moment});
    EXPECT_EQ(c.code == CMD_ADD_FILE     ? AddFile(save_, "NEW", Pattern(100, 1))
              : c.code == CMD_REMOVE_DIR ? EntryCommand(CMD_REMOVE_DIR, save_)
                                         : CreateDir("NEW"),
              c.status);
    EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, data_), CARD_STATUS_CHANGED);
    // No journal of a command the device answered is left to meet the card in the port.
    EXPECT_EQ(TakeVirtualDeviceNotice(), "");
    EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
    EXPECT_EQ(Names(List("")), std::vector<std::string>{"BESLES-2"});
    ExpectOtherCardUntouched(rig.CardPath());
    if (c.kind == DeviceFaultKind::kCardRewritten) {
      EXPECT_EQ(ReadFileBytes(rig.dir / kOtherCardName), other_);
    } else if (c.status == 0) {
      EXPECT_EQ(CardImageBuilder((rig.dir / kOtherCardName).string(), false).List("BASLUS-1"),
                (std::vector<std::string>{"data", "NEW"}));
    } else {
      EXPECT_EQ(ReadFileBytes(rig.dir / kOtherCardName), taken);
    }
  }
}

// The other card copied over the card in place right after the device's last look at
// it, before the command's pages are written: no ordinary file can be locked against a
// copy, so the pages land in that card, but the command is never answered as done: it
// says the card changed, and so does every card command until the card status.
TEST_F(CardChangeTest, ACardCopiedOverRightBeforeTheImageWriteIsAnsweredAsChanged) {
  const struct {
    const char* what;
    uint8_t code;
  } cases[] = {
      {"an add", CMD_ADD_FILE},
      {"a delete", CMD_DELETE_FILE},
      {"a removal of a save", CMD_REMOVE_DIR},
      {"a new folder", CMD_CREATE_DIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutCards();
    rig.device().AimFault({DeviceFaultKind::kCardRewritten, c.code, 1, kBeforeTheImageWrite});
    uint32_t status;
    switch (c.code) {
      case CMD_ADD_FILE: status = AddFile(save_, "NEW", Pattern(100, 1)); break;
      case CMD_DELETE_FILE: status = EntryCommand(CMD_DELETE_FILE, data_); break;
      case CMD_REMOVE_DIR: status = EntryCommand(CMD_REMOVE_DIR, save_); break;
      default: status = CreateDir("NEW"); break;
    }
    EXPECT_EQ(status, CARD_STATUS_CHANGED);
    CardDirEntry e{};
    EXPECT_EQ(FindFirst("", &e), CARD_STATUS_CHANGED);
    EXPECT_EQ(TakeVirtualDeviceNotice(), "");
    EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  }
}

// The other card copied over the card in place while a command reads it: the command
// answers that the card changed (a read of a file, which has no status, with a wrong
// sum) and never with what the other card holds.
TEST_F(CardChangeTest, ACardCopiedOverWhileACommandReadsAnswersThatItChanged) {
  const struct {
    const char* what;
    uint8_t code;
    const char* folder;  // of a listing
  } cases[] = {
      {"a listing of the root", CMD_FIND_FIRST, ""},
      {"a listing of the save", CMD_FIND_FIRST, "BASLUS-1"},
      {"a read of the save's file", CMD_READ_FILE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutCards();
    rig.device().AimFault({DeviceFaultKind::kCardRewritten, c.code, 1, kWhileItRuns});
    if (c.code == CMD_FIND_FIRST) {
      CardDirEntry e{};
      EXPECT_EQ(FindFirst(c.folder, &e), CARD_STATUS_CHANGED);
      EXPECT_EQ(e.name[0], 0) << e.name;
    } else {
      Command(CMD_READ_FILE, EntryBytes(data_));
      ReceiveBlock(data_.length);
      EXPECT_NE(VerifyReceiveChecksum(), 0);
    }
    EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
    EXPECT_EQ(Names(List("")), std::vector<std::string>{"BESLES-2"});
    ExpectOtherCardUntouched(rig.CardPath());
  }
}

TEST_F(CardChangeTest, OwnWritesAreNotAChangeOfCard) {
  EXPECT_EQ(AddFile(save_, "NEW", Pattern(100, 1)), 0u);
  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, data_), 0u);
  EXPECT_EQ(CreateDir("BASLUS-3"), 0u);
  EXPECT_EQ(Names(List("BASLUS-1")), std::vector<std::string>{"NEW"});
}

}  // namespace
