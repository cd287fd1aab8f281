// Card times against the virtual device, in a time zone other than the card's:
// a card whose entries another tool stamped in Japan time, as consoles keep it,
// shows the PC's local time on every page; check-in stores the stamps as the
// card holds them; check-out stamps the card in Japan time.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "save_file_builder.h"
#include "time_zone.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

using StampBytes = std::array<uint8_t, 8>;

// A card stamp's eight bytes as other tools write them: a zero, second,
// minute, hour, day, month, then the year little-endian.
StampBytes JapanTime(int year, int month, int day, int hour, int minute, int second) {
  return {0, uint8_t(second), uint8_t(minute), uint8_t(hour), uint8_t(day), uint8_t(month), uint8_t(year & 0xFF),
          uint8_t(year >> 8)};
}

// The bytes of an entry on the card image: created at 0x08, modified at 0x18.
struct EntryStamps {
  StampBytes created, modified;
};

EntryStamps ReadStamps(const std::string& image, const char* save, const char* file) {
  EXPECT_EQ(McOpenImage(image.c_str()), 0);
  CardDirEntry e{};
  EXPECT_EQ(McLookup(save, file, &e), 0) << save << "/" << (file ? file : "");
  BYTE c[CARD_CLUSTER_SIZE];
  McReadCluster(e.entryRef & 0xFFFF, c);
  const BYTE* entry = c + (e.entryRef >> 31) * MC_ENTRY_SIZE;
  EntryStamps s;
  std::memcpy(s.created.data(), entry + 0x08, 8);
  std::memcpy(s.modified.data(), entry + 0x18, 8);
  McCloseImage();
  return s;
}

// Writes a stamp into an entry's created and modified fields, byte for byte.
void StampAsOtherTool(const std::string& image, const char* save, const char* file, const StampBytes& stamp) {
  ASSERT_EQ(McOpenImage(image.c_str()), 0);
  CardDirEntry e{};
  ASSERT_EQ(McLookup(save, file, &e), 0);
  BYTE c[CARD_CLUSTER_SIZE];
  McReadCluster(e.entryRef & 0xFFFF, c);
  BYTE* entry = c + (e.entryRef >> 31) * MC_ENTRY_SIZE;
  std::memcpy(entry + 0x08, stamp.data(), 8);
  std::memcpy(entry + 0x18, stamp.data(), 8);
  McWriteCluster(e.entryRef & 0xFFFF, c);
  ASSERT_EQ(McFlush(), 0);
  McCloseImage();
}

StampBytes Raw(const CardTimeStamp& s) {
  StampBytes b;
  std::memcpy(b.data(), &s, 8);
  return b;
}

const char kRacer[] = "BESLES-50001";
const char kQuest[] = "BASLUS-20002";
// 00:50:13 UTC on 13 December: 19:50:13 the day before in New York.
const StampBytes kRacerStamp = JapanTime(2026, 12, 13, 9, 50, 13);
// 23:30 UTC on 31 December: 18:30 in New York, the year before Japan's.
const StampBytes kDataStamp = JapanTime(2027, 1, 1, 8, 30, 0);
// 03:00 UTC on 1 July: 23:00 on 30 June in New York, on daylight saving time.
const StampBytes kQuestStamp = JapanTime(2026, 7, 1, 12, 0, 0);

class CardTimeDeviceTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    rig.Card()
        .AddSave(kRacer)
        .AddFile(kRacer, "icon.sys", IconSysBytes("A Racer", "list.ico", "list.ico", "list.ico"))
        .AddFile(kRacer, "DATA", Fill(3000, 1))
        .AddSave(kQuest)
        .AddFile(kQuest, "icon.sys", IconSysBytes("B Quest", "list.ico", "list.ico", "list.ico"))
        .AddFile(kQuest, "GAME", Fill(700, 2));
    StampAsOtherTool(rig.CardPath(), kRacer, nullptr, kRacerStamp);
    StampAsOtherTool(rig.CardPath(), kRacer, "DATA", kDataStamp);
    StampAsOtherTool(rig.CardPath(), kQuest, nullptr, kQuestStamp);
    rig.Start();
    InstallWebContent();
    view->ReadCardDirectory();
    ASSERT_EQ(g_cardItemCount, 2);
    g_bCardRead = 1;
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }
  std::string Page(const std::string& relative) { return ReadFileText(Path("webcv/" + relative)); }
  static std::string Cell(const std::string& text) { return "size=\"2\">" + text + "</"; }

  ScopedTimeZone zone{kNewYork};
  VirtualDeviceHarness rig;
};

TEST_F(CardTimeDeviceTest, PagesShowTheLocalTimeAndTheDatabaseKeepsTheCardsBytes) {
  view->BuildIndexPage(Path("webcv/index.htm").c_str());
  const std::string index = Page("index.htm");
  EXPECT_NE(index.find(Cell("19:50:13 12/12/26")), std::string::npos) << index;
  EXPECT_NE(index.find(Cell("23:00:00 30/06/26")), std::string::npos) << index;

  ASSERT_STREQ(g_cardItems[0]->title, "A Racer");
  g_openSave = 0;
  view->BuildFilePage(Path("webcv/file/file.htm").c_str());
  EXPECT_NE(Page("file/file.htm").find(Cell("18:30:00 31/12/26")), std::string::npos) << Page("file/file.htm");

  // The check-in form, the stored record and the database page.
  EXPECT_FALSE(view->CmdCheckIn("list=MEMC000&checkin.x=1"));
  view->BuildCheckInPage(Path("webcv/check_in/check_in.htm").c_str());
  EXPECT_NE(Page("check_in/check_in.htm").find(Cell("12/12/26")), std::string::npos);
  g_bCheckInArmed = 1;
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=Racer&GAMEDESC=&GAMENUM=000&end=1&done.x=1"));
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  auto records = ParseSaveFile(ReadBytes(Path("datacv/cheats.db")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Raw(records[0].header.save.entry.created), kRacerStamp);
  EXPECT_EQ(Raw(records[0].header.save.entry.modified), kRacerStamp);
  ASSERT_EQ(records[0].files.size(), 1u);
  EXPECT_EQ(Raw(records[0].files[0].item.entry.created), kDataStamp);

  view->LoadDatabaseHeaders();
  view->BuildManagePage(Path("webcv/manage/manage.htm").c_str());
  EXPECT_NE(Page("manage/manage.htm").find(Cell("19:50:13 12/12/26")), std::string::npos);
}

TEST_F(CardTimeDeviceTest, CheckOutStampsTheCardInJapanTime) {
  RecordPlan record;
  record.folder = kRacer;
  record.title = "A Racer";
  record.created = {0, 13, 50, 9, 13, 12, 2026};
  record.files = {{"DATA", Fill(9000, 7)}, {"NEW", Fill(300, 8)}};
  WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({record}));
  const Bytes database = ReadBytes(Path("datacv/cheats.db"));
  view->LoadDatabaseHeaders();

  // 20:15 UTC on 31 December is 05:15 on New Year's Day in Japan.
  const SYSTEMTIME utc{2026, 12, 4, 31, 20, 15, 0, 0};
  Win32SetFixedSystemTime(&utc);
  const int written = view->RestoreSavesToCard("list=MCDAT000&checkout.x=1");
  Win32SetFixedSystemTime(nullptr);
  ASSERT_EQ(written, 1);
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  EXPECT_EQ(ReadBytes(Path("datacv/cheats.db")), database);

  rig.Stop();
  const StampBytes japan = JapanTime(2027, 1, 1, 5, 15, 0);
  for (const char* file : {"DATA", "NEW"}) {
    SCOPED_TRACE(file);
    EntryStamps s = ReadStamps(rig.CardPath(), kRacer, file);
    EXPECT_EQ(s.created, japan);
    EXPECT_EQ(s.modified, japan);
  }
  EXPECT_EQ(ReadStamps(rig.CardPath(), kRacer, nullptr).created, kRacerStamp) << "the save's folder is kept";

  // Read again, the new files show the time of the check-out in New York.
  rig.Start();
  view->ReadCardDirectory();
  g_openSave = 0;
  view->BuildFilePage(Path("webcv/file/file.htm").c_str());
  EXPECT_NE(Page("file/file.htm").find(Cell("15:15:00 31/12/26")), std::string::npos) << Page("file/file.htm");
}

}  // namespace
