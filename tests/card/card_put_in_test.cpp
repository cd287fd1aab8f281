// Another card put into port 0 after Read card: no command changes it. Format, delete
// save, delete files and check-out each say that the card in the port is not the one
// that was read and leave both cards as they were; Read card then shows the card in
// the port, and the commands work on it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../database/save_file_builder.h"
#include "emulator/emulator.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace fs = std::filesystem;

namespace {

const char kNotTheCardRead[] = "The memory card in port 0 is not the one that was read. Please read Memory card.";
const char kSave[] = "BASLUS-21050";
const char kFormatQuestion[] = "ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?";
const char kCardChanged[] =
    "The memory card in port 0 was taken out or changed while BASLUS-21050 was deleted, so it may be gone from the "
    "memory card that was in port 0 then. Nothing more was deleted. Please read the memory card again.";

// Free KB of a card image.
int FreeKb(const std::string& path) {
  EXPECT_EQ(McOpenImage(path.c_str()), 0);
  const int free = McCountFreeClusters();
  McCloseImage();
  return free;
}

class CardPutInTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    RecordPlan record;
    record.folder = kSave;
    record.title = "MY SAVE DATA";
    record.files = {{"DATA", Fill(9000, 7)}};
    WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({record}));
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }

  std::string OtherPath() const { return (rig.dir / kOtherCardName).string(); }
  std::string AsidePath() const { return (rig.dir / "aside.ps2").string(); }

  // Card A in the port. Card B beside it holds the same save folder (same name, created
  // stamp and place) whose data file the console rewrote smaller, and little free space:
  // after its DATA is deleted, the 9000 bytes of the stored DATA do not fit.
  void MakeCards(bool readableA = true, bool readableB = true) {
    rig.Stop();
    for (const std::string& p : {rig.CardPath(), OtherPath(), AsidePath()}) fs::remove(p);
    a_ = CardMadeOnce("put-in A", [](const std::string& path) {
      CardImageBuilder(path).AddSave(kSave).AddFile(kSave, "DATA", Fill(5000, 1));
    });
    b_ = CardMadeOnce("put-in B", [](const std::string& path) {
      CardImageBuilder b(path);
      b.AddSave(kSave).AddFile(kSave, "DATA", Fill(2000, 2)).AddSave("BESLES-FILL");
      b.AddFile("BESLES-FILL", "BIG", Fill(static_cast<size_t>(FreeKb(path) - 6) * 1024, 3));
    });
    if (!readableA) a_.resize(150000);
    if (!readableB) b_.resize(150000);
    WriteBytes(rig.CardPath(), a_);
    WriteBytes(OtherPath(), b_);
    rig.Start();
  }

  // In place of B: a copy of A whose DATA a game rewrote in place, so that it is A
  // everywhere but in the pages of DATA's data.
  void MakeCopyOfA() {
    rig.Stop();
    WriteBytes(OtherPath(), a_);
    ASSERT_EQ(McOpenImage(OtherPath().c_str()), 0);
    CardDirEntry data{};
    ASSERT_EQ(McLookup(kSave, "DATA", &data), 0);
    BYTE cluster[CARD_CLUSTER_SIZE];
    std::memset(cluster, 0x5A, sizeof cluster);
    McWriteCluster(data.firstCluster, cluster);
    ASSERT_EQ(McFlush(), 0);
    McCloseImage();
    b_ = ReadBytes(OtherPath());
    rig.Start();
  }

  // The card read, with its page and the database page as the user sees them.
  void ReadCard() {
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    view->LoadDatabaseHeaders();
    host.messages.clear();
  }

  // A swapped for B: A renamed away and B renamed to its name.
  void PutInB() {
    fs::rename(rig.CardPath(), AsidePath());
    fs::rename(OtherPath(), rig.CardPath());
  }

  // Both cards as they were made: B in the port, A where it was put.
  void ExpectBothUntouched(const std::string& aAt) {
    rig.Stop();
    EXPECT_EQ(ReadBytes(rig.CardPath()), b_);
    if (!aAt.empty()) {
      EXPECT_EQ(ReadBytes(aAt), a_);
    }
  }

  VirtualDeviceHarness rig;
  Bytes a_, b_;
};

TEST_F(CardPutInTest, NoCommandChangesACardPutInAfterReadCard) {
  const struct {
    const char* what;
    bool copiedOver;   // else A renamed away and B renamed to its name
    bool statusAsked;  // another page asked for the card status since (a check-in, the cheat codes)
  } changes[] = {
      {"A renamed away and B renamed to its name", false, false},
      {"B copied over A in place", true, false},
      {"B put in, then the card status asked", false, true},
  };
  const struct {
    const char* what;
    std::function<void(CLumioView*)> run;
    std::vector<std::string> messages;
  } commands[] = {
      {"format", [](CLumioView* v) { v->CmdFormat("format.x=1"); }, {kFormatQuestion, kNotTheCardRead}},
      {"delete save", [](CLumioView* v) { v->CmdDeleteSaves("list=MEMC000&DELSAVE.x=1"); }, {kNotTheCardRead}},
      {"delete files", [](CLumioView* v) {
         g_openSave = 0;
         v->CmdDeleteFiles("list=MEMC000&delete.x=1");
       }, {"Are you sure you want to delete selected files?", kNotTheCardRead}},
      {"check-out", [](CLumioView* v) { v->CmdCheckOut("list=MCDAT000&checkout.x=1"); }, {kNotTheCardRead}},
  };
  for (const auto& change : changes)
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(command.what) + " after " + change.what);
      MakeCards();
      ReadCard();
      if (change.copiedOver) {
        std::ofstream(rig.CardPath(), std::ios::binary | std::ios::in | std::ios::out)
            .write(reinterpret_cast<const char*>(b_.data()), static_cast<std::streamsize>(b_.size()));
      } else {
        PutInB();
      }
      if (change.statusAsked) QueryCardStatus(view.get());
      command.run(view.get());
      EXPECT_EQ(host.MessageTexts(), command.messages);
      // Read card shows the card in the port.
      ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
      EXPECT_EQ(g_cardItemCount, 2);
      ExpectBothUntouched(change.copiedOver ? "" : AsidePath());
    }
}

// Read card clears it: the card read since is the one the commands change.
TEST_F(CardPutInTest, AfterReadCardTheCardInThePortIsChanged) {
  MakeCards();
  ReadCard();
  PutInB();
  view->CmdFormat("format.x=1");
  ASSERT_EQ(host.MessageTexts().back(), kNotTheCardRead);
  ReadCard();
  view->CmdDeleteSaves("list=MEMC001&DELSAVE.x=1");
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  rig.Stop();
  EXPECT_EQ(CardImageBuilder(rig.CardPath(), false).List(), std::vector<std::string>{kSave});
}

// A card that cannot be read is formatted after a Read card that showed it so, as
// formatting is what makes it usable; never a card put in after that read.
TEST_F(CardPutInTest, FormatTakesOnlyTheUnreadableCardThatWasRead) {
  const struct {
    const char* what;
    bool readableB;
    bool swap;
    bool statusAsked;
    bool formatted;
  } cases[] = {
      {"the card read", true, false, false, true},
      {"the card read, the card status asked since", true, false, true, true},
      {"a readable card put in", true, true, false, false},
      {"a readable card put in, the card status asked since", true, true, true, false},
      {"another unreadable card put in", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeCards(false, c.readableB);
    ReadCard();
    ASSERT_EQ(g_cardItemCount, 0);
    if (c.swap) PutInB();
    if (c.statusAsked) QueryCardStatus(view.get());
    view->CmdFormat("format.x=1");
    EXPECT_EQ(host.MessageTexts(),
              (std::vector<std::string>{kFormatQuestion, c.formatted ? "Format COMPLETE" : kNotTheCardRead}));
    rig.Stop();
    if (c.formatted) {
      EXPECT_TRUE(CardImageBuilder(rig.CardPath(), false).List().empty());
    } else {
      ExpectBothUntouched(AsidePath());
    }
  }
}

// B copied over A in place right after the device's last look at A, before the pages of
// the last command are written (the only command of a delete save, the add that ends a
// check-out): B takes those pages, as no file can be locked against a copy, but the
// user is told that the card was taken out or changed.
TEST_F(CardPutInTest, ACardCopiedInRightBeforeTheLastWriteIsToldOf) {
  const struct {
    const char* what;
    uint8_t lastCommand;
    std::function<void(CLumioView*)> run;
  } commands[] = {
      {"delete save", CMD_REMOVE_DIR, [](CLumioView* v) { v->CmdDeleteSaves("list=MEMC000&DELSAVE.x=1"); }},
      {"check-out", CMD_ADD_FILE, [](CLumioView* v) { v->CmdCheckOut("list=MCDAT000&checkout.x=1"); }},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.what);
    MakeCards();
    ReadCard();
    rig.device().AimFault({DeviceFaultKind::kCardRewritten, command.lastCommand, 1, kBeforeTheImageWrite});
    command.run(view.get());
    const std::vector<std::string> messages = host.MessageTexts();
    EXPECT_EQ(messages.size(), 1u);
    for (const std::string& m : messages)
      EXPECT_NE(m.find("memory card in port 0 was taken out or changed"), std::string::npos) << m;
  }
}

// A copy of A with a change elsewhere put in once a delete's journal is on the disk,
// moved in or copied over A: the device's last look before it writes finds another
// card, so neither card takes anything, and no journal of the delete is left behind:
// Read card shows the card in the port without a word of a journal, and A put back
// is as it was.
TEST_F(CardPutInTest, ACopyOfTheCardPutInBeforeTheLastLookGetsNothing) {
  for (const bool copiedOver : {false, true}) {
    SCOPED_TRACE(copiedOver ? "the copy copied over A" : "the copy moved in, A moved out");
    MakeCards();
    MakeCopyOfA();
    ReadCard();
    rig.device().AimFault({copiedOver ? DeviceFaultKind::kCardRewritten : DeviceFaultKind::kCardSwapped,
                           CMD_REMOVE_DIR, 1, kJournalOnDisk});
    view->CmdDeleteSaves("list=MEMC000&DELSAVE.x=1");
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kCardChanged});
    host.messages.clear();
    if (!copiedOver) {
      // A back in the port, the copy beside it.
      fs::rename(rig.CardPath(), AsidePath());
      fs::rename(OtherPath(), rig.CardPath());
      fs::rename(AsidePath(), OtherPath());
    }
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
    EXPECT_EQ(g_cardItemCount, 1);
    rig.Stop();
    EXPECT_EQ(ReadBytes(rig.CardPath()), copiedOver ? b_ : a_);
    EXPECT_EQ(ReadBytes(OtherPath()), b_);
  }
}

// Without a Read card of a card, no command changes the card in the port.
TEST_F(CardPutInTest, NothingIsChangedBeforeACardWasRead) {
  MakeCards();
  view->LoadDatabaseHeaders();
  view->CmdFormat("format.x=1");
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{kFormatQuestion, kNotTheCardRead}));
  rig.Stop();
  EXPECT_EQ(ReadBytes(rig.CardPath()), a_);
}

// Another card put in on Format's way from its look at the card to the format: right
// before its card status (which ends the device's notice of another card), right
// before the format, or while the device writes the fresh image, moved in or copied
// over in place. The card put in is not formatted, the user is told that it is not
// the card read, never "Format COMPLETE", and both cards stay as they were.
TEST_F(CardPutInTest, FormatTakesOnlyTheCardReadWhenAnotherIsPutInOnItsWay) {
  const struct {
    const char* what;
    DeviceFaultKind kind;
    uint8_t code;
    uint32_t moment;
  } cases[] = {
      {"moved in right before the card status", DeviceFaultKind::kCardSwapped, CMD_CARD_STATUS, kBeforeTheCommand},
      {"moved in right before the format", DeviceFaultKind::kCardSwapped, CMD_FORMAT, kBeforeTheCommand},
      {"moved in while the fresh image is written", DeviceFaultKind::kCardSwapped, CMD_FORMAT, kWhileItRuns},
      {"copied over while the fresh image is written", DeviceFaultKind::kCardRewritten, CMD_FORMAT, kWhileItRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeCards();
    ReadCard();
    rig.device().AimFault({c.kind, c.code, 1, c.moment});
    view->CmdFormat("format.x=1");
    EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{kFormatQuestion, kNotTheCardRead}));
    EXPECT_EQ(host.LastStatus().find("Format"), std::string::npos) << host.LastStatus();
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    EXPECT_EQ(g_cardItemCount, 2);
    ExpectBothUntouched(c.kind == DeviceFaultKind::kCardSwapped ? OtherPath() : "");
  }
}

// Another card put in as a check-out asks for the card's free space, before the device
// looks at the card or while it counts the free clusters: the check-out says that the
// card is not the one read, and neither card is changed.
TEST_F(CardPutInTest, ACheckOutWhoseFreeSpaceComesFromAnotherCardChangesNothing) {
  const struct {
    const char* what;
    DeviceFaultKind kind;
    uint32_t moment;
  } cases[] = {
      {"moved in before the card info", DeviceFaultKind::kCardSwapped, kBeforeTheCommand},
      {"moved in while the free space is counted", DeviceFaultKind::kCardSwapped, kWhileItRuns},
      {"copied over while the free space is counted", DeviceFaultKind::kCardRewritten, kWhileItRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeCards();
    ReadCard();
    rig.device().AimFault({c.kind, CMD_CARD_INFO, 1, c.moment});
    view->CmdCheckOut("list=MCDAT000&checkout.x=1");
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kNotTheCardRead});
    ExpectBothUntouched(c.kind == DeviceFaultKind::kCardSwapped ? OtherPath() : "");
  }
}

// The cheat codes read while the card read was out of the port: the card status that said
// so is kept as the notice of another card. A card put in then that is alike in every
// entry (a copy of the one read whose DATA another tool rewrote in place) is neither
// changed nor checked in until it is read.
TEST_F(CardPutInTest, ACardPutInAfterTheCheatCodesSawThePortEmptyIsNotTheOneRead) {
  MakeCards();
  rig.Stop();
  const std::string copyPath = (rig.dir / "copy.ps2").string();
  WriteBytes(copyPath, a_);
  CardImageBuilder(copyPath, false).RewriteFile(kSave, "DATA", Fill(5000, 9));
  const Bytes copy = ReadBytes(copyPath);
  const Bytes database = ReadBytes(Path("datacv/cheats.db"));
  const struct {
    const char* what;
    std::function<void(CLumioView*)> run;
    std::string message;
  } commands[] = {
      {"delete save", [](CLumioView* v) { v->CmdDeleteSaves("list=MEMC000&DELSAVE.x=1"); }, kNotTheCardRead},
      {"check-in", [](CLumioView* v) {
         v->CmdCheckIn("list=MEMC000&checkin.x=1");
         g_bCheckInArmed = 1;
         v->CmdCheckInDone("GAMENAME=&GAMEDESC=&GAMENUM=000&end=1&done.x=1");
       }, std::string("The save \"") + kSave +
                  "\" was not stored: the memory card in port 0 is not the one that was read. Please read Memory card."},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.what);
    rig.Stop();
    WriteBytes(rig.CardPath(), a_);
    WriteBytes(copyPath, copy);
    rig.Start();
    ReadCard();
    fs::rename(rig.CardPath(), AsidePath());
    ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
    ASSERT_EQ(host.LastStatus(), "Cheat codes read.");
    fs::rename(copyPath, rig.CardPath());
    host.messages.clear();
    command.run(view.get());
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{command.message});
    rig.Stop();
    EXPECT_EQ(ReadBytes(rig.CardPath()), copy);
    EXPECT_EQ(ReadBytes(Path("datacv/cheats.db")), database);
  }
}

// A save whose root entry claims exactly the most entries a card holds is read (the
// device refuses its listing), one that claims more is left out with the read's box:
// the card is compared as the read took it, so a command still takes it as the one read.
TEST_F(CardPutInTest, SavesThatClaimTheMostEntriesOrMoreAreComparedAsTheReadTookThem) {
  MakeCards();
  rig.Stop();
  rig.Card()
      .AddSave("BESLES-MOST")
      .AddSave("BESLES-MORE")
      .AddSave("BESLES-GONE")
      .ClaimLength("BESLES-MOST", nullptr, CARD_MAX_FOLDER_ENTRIES)
      .ClaimLength("BESLES-MORE", nullptr, CARD_MAX_FOLDER_ENTRIES + 1);
  rig.Start();
  ReadCard();
  std::vector<std::string> saves;
  for (int k = 0; k < g_cardItemCount; ++k) saves.push_back(g_cardItems[k]->entry.name);
  ASSERT_EQ(saves, (std::vector<std::string>{kSave, "BESLES-MOST", "BESLES-GONE"}));
  view->CmdDeleteSaves("list=MEMC002&DELSAVE.x=1");
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  rig.Stop();
  EXPECT_EQ(rig.Card().List(), (std::vector<std::string>{kSave, "BESLES-MOST", "BESLES-MORE"}));
}

}  // namespace
