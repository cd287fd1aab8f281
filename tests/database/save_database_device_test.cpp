// Check-in and check-out against the virtual device and its card image, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "save_file_builder.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

class SaveDatabaseDeviceTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    rig.Card()
        .AddSave("BASLUS-21050")
        .AddFile("BASLUS-21050", "icon.sys", iconSys)
        .AddFile("BASLUS-21050", "list.ico", Fill(2000, 1))
        .AddFile("BASLUS-21050", "DATA", Fill(5000, 2))
        .AddFile("BASLUS-21050", "OTHER", Fill(7, 3));
    rig.Start();
    view->ReadCardDirectory();
    ASSERT_EQ(g_cardItemCount, 1);
    g_bCardRead = 1;
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }

  const Bytes iconSys = IconSysBytes("MY SAVE DATA", "list.ico", "list.ico", "list.ico");
  VirtualDeviceHarness rig;
};

TEST_F(SaveDatabaseDeviceTest, CheckInStoresTheCardFilesButTheIcons) {
  EXPECT_FALSE(view->CmdCheckIn("list=MEMC000&checkin.x=1"));
  g_bCheckInArmed = 1;
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=&GAMEDESC=Start&GAMENUM=000&end=1&done.x=1"));
  EXPECT_TRUE(host.messages.empty());

  auto parsed = ParseSaveFile(ReadBytes(Path("datacv/cheats.db")));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_STREQ(parsed[0].header.name, "My save data");
  EXPECT_STREQ(parsed[0].header.desc, "Start");
  EXPECT_STREQ(parsed[0].header.save.title, "MY SAVE DATA");
  ASSERT_EQ(parsed[0].files.size(), 2u);
  EXPECT_STREQ(parsed[0].files[0].item.entry.name, "DATA");
  EXPECT_EQ(parsed[0].files[0].data, Fill(5000, 2));
  EXPECT_STREQ(parsed[0].files[1].item.entry.name, "OTHER");
  EXPECT_EQ(parsed[0].files[1].data, Fill(7, 3));
}

TEST_F(SaveDatabaseDeviceTest, CheckOutReplacesFilesOfTheSameNameAndAddsTheOthers) {
  RecordPlan record;
  record.folder = "BASLUS-21050";
  record.title = "MY SAVE DATA";
  record.files = {{"DATA", Fill(9000, 7)}, {"NEW", Fill(300, 8)}};
  RecordPlan absent = record;
  absent.folder = "BESLES-00000";
  absent.title = "Elsewhere";
  WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({record, absent}));
  view->LoadDatabaseHeaders();

  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT001&list=MCDAT000&checkout.x=1"), 1);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Game Save for Elsewhere does not exist. Please make a "
                                                          "save using the specfic game."});

  rig.Stop();
  CardImageBuilder card = rig.Card();
  std::vector<std::string> files = card.List("BASLUS-21050");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"DATA", "NEW", "OTHER", "icon.sys", "list.ico"}));
  EXPECT_EQ(card.ReadFile("BASLUS-21050", "DATA"), Fill(9000, 7));
  EXPECT_EQ(card.ReadFile("BASLUS-21050", "NEW"), Fill(300, 8));
  EXPECT_EQ(card.ReadFile("BASLUS-21050", "OTHER"), Fill(7, 3));
  EXPECT_EQ(card.ReadFile("BASLUS-21050", "icon.sys"), iconSys);
  EXPECT_EQ(card.List(), std::vector<std::string>{"BASLUS-21050"});
}

// A check-in whose card or save is gone, or whose reads fail, stores nothing and says why.
class CheckInConfirmTest : public SaveDatabaseDeviceTest {
 protected:
  void CheckInExpectingNothingStored(const std::string& why) {
    EXPECT_FALSE(view->CmdCheckIn("list=MEMC000&checkin.x=1"));
    g_bCheckInArmed = 1;
    EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=&GAMEDESC=&GAMENUM=000&end=1&done.x=1"));
    const auto messages = host.MessageTexts();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "The save \"MY SAVE DATA\" was not stored: " + why + ".");
    EXPECT_TRUE(ParseSaveFile(ReadBytes(Path("datacv/cheats.db"))).empty()) << "the database holds no record";
    EXPECT_TRUE(ParseSaveFile(ReadBytes(Path("datacv/cheats2.db"))).empty()) << "nor does its work copy";
  }
};

const char kNotTheCardRead[] = "the memory card in port 0 is not the one that was read. Please read Memory card";

TEST_F(CheckInConfirmTest, CardTakenOut) {
  std::remove(rig.CardPath().c_str());
  CheckInExpectingNothingStored(kNotTheCardRead);
}

TEST_F(CheckInConfirmTest, AnotherCardPutIn) {
  rig.Stop();
  CardImageBuilder(rig.CardPath()).AddSave("BASLUS-99999").AddFile("BASLUS-99999", "DATA", Fill(5000, 2));
  rig.Start();
  CheckInExpectingNothingStored(kNotTheCardRead);
}

TEST_F(CheckInConfirmTest, CardImageCutShort) {
  std::filesystem::resize_file(rig.CardPath(), 400000);
  CheckInExpectingNothingStored(kNotTheCardRead);
}

// After Read card another tool rewrites DATA bigger in place (same entry, same first
// cluster, new length and modified stamp; the save's root entry as it was). Whether the
// device's notice of it is still to come or a card status ended it (Read codes on a page
// still showing the cheat codes), the check-in stores nothing of either version of DATA.
TEST_F(CheckInConfirmTest, AFileRewrittenInPlaceSinceTheRead) {
  rig.Stop();
  const Bytes read = ReadBytes(rig.CardPath());
  const std::string rewritten = (rig.dir / "rewritten.ps2").string();
  WriteBytes(rewritten, read);
  CardImageBuilder(rewritten, false).RewriteFile("BASLUS-21050", "DATA", Fill(8000, 9), CardStamp{2001, 2, 3, 4, 5, 6});
  const Bytes changed = ReadBytes(rewritten);
  for (bool statusAsked : {false, true}) {
    SCOPED_TRACE(statusAsked ? "Read codes since" : "the device's notice still to come");
    rig.Stop();
    WriteBytes(rig.CardPath(), read);
    rig.Start();
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    ASSERT_EQ(g_cardItemCount, 1);
    // The other tool's writes land in the image in place.
    std::ofstream(rig.CardPath(), std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
    if (statusAsked) {
      ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
    }
    host.messages.clear();
    CheckInExpectingNothingStored(kNotTheCardRead);
    EXPECT_EQ(host.MessageTexts().size(), 1u);
  }
}

TEST_F(CheckInConfirmTest, AReadTheDeviceSpoils) {
  // icon.sys is read first, then DATA: the reply of DATA carries a wrong sum.
  rig.device().AimFault({DeviceFaultKind::kSpoilSum, CMD_READ_FILE, 2});
  CheckInExpectingNothingStored("its files could not be read whole from the memory card");
  EXPECT_EQ(host.MessageTexts().front(), "Checksum Error");
}

// A check-in that meets a save the read could not read whole refuses it, says why,
// and leaves the database as it was.
class CheckInLeftOutTest : public SaveDatabaseDeviceTest {
 protected:
  void SetUp() override {
    SaveDatabaseDeviceTest::SetUp();
    RecordPlan kept;
    kept.folder = "BESLES-00000";
    kept.title = "Kept";
    kept.files = {{"D", Fill(10, 1)}};
    WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({kept}));
    database = ReadBytes(Path("datacv/cheats.db"));
    rig.Stop();
  }
  void CheckInExpecting(const std::string& message) {
    host.messages.clear();
    EXPECT_FALSE(view->CmdCheckIn("list=MEMC000&checkin.x=1"));
    g_bCheckInArmed = 1;
    EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=&GAMEDESC=&GAMENUM=000&end=1&done.x=1"));
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{message});
    EXPECT_EQ(ReadBytes(Path("datacv/cheats.db")), database);
  }
  Bytes database;
};

// Another tool left an entry that claims 9 MB: the card read leaves the file out with
// its message, and the check-in then refuses the save, naming the file, rather than
// storing it without it.
TEST_F(CheckInLeftOutTest, AFileTheReadLeftOut) {
  rig.Card().ClaimLength("BASLUS-21050", "OTHER", 9u * 1024 * 1024);
  rig.Start();
  view->ReadCardDirectory();
  ASSERT_EQ(g_cardItemCount, 1);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"The memory card's directory is damaged: an entry claims "
                                                          "more than a card holds. Some saves or files are not shown."});
  CheckInExpecting("The save \"MY SAVE DATA\" was not stored: its file OTHER could not be read whole from the "
                   "memory card.");
}

// The save's folder claims more entries than a card holds: the device lists none of
// them, so the save shows no files, and a check-in must not store it empty.
TEST_F(CheckInLeftOutTest, AFolderListingTheReadLeftOut) {
  rig.Card().ClaimLength("BASLUS-21050", nullptr, CARD_MAX_FOLDER_ENTRIES);
  rig.Start();
  view->ReadCardDirectory();
  ASSERT_EQ(g_cardItemCount, 1);
  EXPECT_EQ(+g_cardItems[0]->childCount, 0);
  CheckInExpecting("The save \"BASLUS-21050\" was not stored: its list of files could not be read from the memory "
                   "card.");
}

}  // namespace
