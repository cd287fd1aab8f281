// The directory read and the card pages against the virtual device, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "full_disk.h"
#include "pages/pages.h"
#include "time_zone.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class CardReadDeviceTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    CardStamp late{2003, 12, 31, 23, 59, 58};
    CardStamp early{2004, 1, 1, 8, 0, 0};
    rig.Card()
        .AddSave("BESLES-50001", late)
        .AddFile("BESLES-50001", "icon.sys", IconSysBytes("\x82\x66\x82\x73 Racer <4>", "racer.ico", "racer.ico", "racer.ico"))
        .AddFile("BESLES-50001", "racer.ico", Bytes(3000, 1))
        .AddFile("BESLES-50001", "shot.jpg", jpg)
        .AddFile("BESLES-50001", "DATA", Bytes(5000, 3))
        .AddSave("BASLUS-20002", early)
        .AddFile("BASLUS-20002", "GAME", Bytes(700, 4))
        .AddSave("BESLES-99999", early, /*hidden=*/true)
        .AddFile("BESLES-99999", "X", Bytes(10, 5));
    rig.Start();
    InstallWebContent();
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }

  const std::vector<uint8_t> jpg = Bytes(1234, 2);
  ScopedTimeZone zone{kCardZone};  // the stamps read as the card holds them
  VirtualDeviceHarness rig;
};

TEST_F(CardReadDeviceTest, ReadsTheCardAndBuildsItsPages) {
  view->ReadCardDirectory();
  ASSERT_EQ(g_bCommError, 0);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.LastStatus(), "Memory card files retrieved.");
  ASSERT_EQ(g_cardItemCount, 3);

  g_cardSortType = 3;  // date order
  view->BuildIndexPage(Path("webcv/index.htm").c_str());
  const std::string page = ReadFileText(Path("webcv/index.htm"));
  // Oldest first, 31 December before 1 January; the hidden save is not listed;
  // "<" escaped (">" already became "/" in the title); icon files not counted.
  size_t first = page.find("<a href=\"showpic000\">GT Racer &lt;4/</a>");
  size_t second = page.find(">BASLUS-20002</font>");
  ASSERT_NE(first, std::string::npos) << page;
  ASSERT_NE(second, std::string::npos) << page;
  EXPECT_LT(first, second);
  EXPECT_NE(page.find("size=\"2\">6234</font>"), std::string::npos);
  EXPECT_NE(page.find("size=\"2\">23:59:58 31/12/03</td>"), std::string::npos);
  EXPECT_EQ(page.find("BESLES-99999"), std::string::npos);
  EXPECT_EQ(page.find("MEMC002"), std::string::npos);
  EXPECT_NE(page.find("value=\"SORTDATE\"\nchecked>"), std::string::npos);  // the date order is marked

  // The save's files, and its picture fetched through the link.
  g_openSave = 0;
  view->BuildFilePage(Path("webcv/file/file.htm").c_str());
  const std::string files = ReadFileText(Path("webcv/file/file.htm"));
  EXPECT_NE(files.find(">shot.jpg</font>"), std::string::npos);
  EXPECT_NE(files.find(">DATA</font>"), std::string::npos);
  EXPECT_EQ(files.find("icon.sys"), std::string::npos);
  EXPECT_EQ(files.find("racer.ico"), std::string::npos);

  view->BuildStillsPage("showpic000");
  const std::string picture = ReadFileText(Path("webcv/stills/pic1.jpg"));
  EXPECT_EQ(std::vector<uint8_t>(picture.begin(), picture.end()), jpg);
  EXPECT_NE(ReadFileText(Path("webcv/stills/stills.htm")).find("<p><img src=\"pic1.jpg\""), std::string::npos);
  EXPECT_EQ(g_bCommError, 0);
}

// A card taken out or damaged after it was read is never shown as the old card or an empty one.
TEST_F(CardReadDeviceTest, ReadCardTellsAGoneOrUnreadableCardFromAnEmptyOne) {
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
  ASSERT_EQ(g_cardItemCount, 3);
  EXPECT_EQ(host.LastStatus(), "Directory structure read.");

  // Cut short: a card is in the port, but it cannot be read.
  const std::vector<uint8_t> whole = ReadFileBytes(rig.CardPath());
  std::ofstream(rig.CardPath(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(whole.data()), 150000);
  host.messages.clear();
  EXPECT_FALSE(view->CmdReadCard("readCard.x=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"The memory card in port 0 is not formatted or cannot be "
                                                          "read. No saves are shown; formatting it erases it."});
  EXPECT_EQ(host.messages[0].status, "The memory card cannot be read.") << "never the last read's text behind the box";
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(g_bCardRead, 0);
  EXPECT_EQ(host.LastStatus(), "The memory card cannot be read.");
  EXPECT_EQ(host.navigations.back(), "file:///" + dir.string() + "/webcv/index.htm");

  // Such a card can be formatted.
  host.answers = {IDYES};
  host.messages.clear();
  EXPECT_FALSE(view->CmdFormat("format.x=1"));
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?",
                                                           "Format COMPLETE"}));

  // Read, then taken out: its saves go, and the user is told why the cheat codes show.
  rig.Stop();
  rig.Card().AddSave("BASLUS-1").AddFile("BASLUS-1", "D", Bytes(10, 1));
  rig.Start();
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
  ASSERT_EQ(g_cardItemCount, 1);
  std::remove(rig.CardPath().c_str());
  host.messages.clear();
  EXPECT_FALSE(view->CmdReadCard("readCard.x=1"));
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(g_bDeviceMemMode, 1);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"The memory card was taken out of port 0. Its saves are no "
                                                          "longer listed; the Tarrow's own cheat codes are shown."});
  EXPECT_EQ(host.navigations.back(), "file:///" + dir.string() + "/webcv/tarrow/gamelist.htm");
}

// After Read card another tool rewrites the picture bigger in place. Whether the device's
// notice of it is still to come or a card status ended it, the pictures page fetches
// nothing, shows no picture, and says that the card must be read again.
TEST_F(CardReadDeviceTest, PicturesOfACardChangedSinceTheReadAreNotFetched) {
  rig.Stop();
  const std::vector<uint8_t> read = ReadFileBytes(rig.CardPath());
  const std::string rewritten = (rig.dir / "rewritten.ps2").string();
  auto write = [](const std::string& path, const std::vector<uint8_t>& bytes, std::ios::openmode mode) {
    std::ofstream(path, std::ios::binary | std::ios::out | mode)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write(rewritten, read, std::ios::trunc);
  CardImageBuilder(rewritten, false).RewriteFile("BESLES-50001", "shot.jpg", Bytes(3000, 7), {2005, 6, 7, 8, 9, 10});
  const std::vector<uint8_t> changed = ReadFileBytes(rewritten);
  for (bool statusAsked : {false, true}) {
    SCOPED_TRACE(statusAsked ? "a card status since" : "the device's notice still to come");
    rig.Stop();
    write(rig.CardPath(), read, std::ios::trunc);
    rig.Start();
    ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
    ASSERT_STREQ(g_cardItems[0]->entry.name, "BESLES-50001");
    std::filesystem::remove(Path("webcv/stills/pic1.jpg"));
    write(rig.CardPath(), changed, std::ios::in);
    if (statusAsked) QueryCardStatus(view.get());
    host.messages.clear();
    view->BuildStillsPage("showpic000");
    EXPECT_EQ(host.MessageTexts(),
              std::vector<std::string>{"The memory card in port 0 is not the one that was read. Please read Memory card."});
    EXPECT_FALSE(std::filesystem::exists(Path("webcv/stills/pic1.jpg")));
    EXPECT_EQ(ReadFileText(Path("webcv/stills/stills.htm")).find("<img"), std::string::npos);
  }
}

// The card image on a full disk: a delete or a format the device could not write
// is never shown as done, and the card stays byte for byte as it was.
TEST_F(CardReadDeviceTest, OnAFullDiskNoChangeOfTheCardIsShownAsDone) {
  rig.Stop();
  FullDisk disk(rig.dir);
  rig.Start();
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
  ASSERT_EQ(g_cardItemCount, 3);
  disk.Fill();
  const std::vector<uint8_t> card = ReadFileBytes(rig.CardPath());
  for (g_openSave = 0; g_openSave < g_cardItemCount; ++g_openSave)
    if (std::string(g_cardItems[g_openSave]->entry.name) == "BESLES-50001") break;
  CardItem** files = CardItemChildren(g_cardItems[g_openSave]);
  int data = 0;
  while (std::string(files[data]->entry.name) != "DATA") ++data;
  const std::string post = "list=MEMC00" + std::to_string(data) + "&delete.x=1";
  host.messages.clear();
  host.statusTexts.clear();

  EXPECT_FALSE(view->CmdDeleteFiles(post.c_str()));
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"Are you sure you want to delete selected files?", "Error deleting file"}));
  EXPECT_EQ(host.statusTexts, std::vector<std::string>{"Error deleting file"});
  EXPECT_EQ(ReadFileBytes(rig.CardPath()), card);

  host.messages.clear();
  EXPECT_FALSE(view->CmdFormat("format.x=1"));
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?", "Format FAILED"}));
  EXPECT_EQ(host.LastStatus(), "Format FAILED");
  EXPECT_EQ(ReadFileBytes(rig.CardPath()), card);
  rig.Stop();
}

// 240 KB of random bytes over the FAT and the directories: the device answers at once
// that the card cannot be read, no directory is read, nothing is written onto it, and
// the status line says so before the box is shown.
TEST_F(CardReadDeviceTest, ADamagedDirectoryIsACardThatCannotBeReadNeverAnEmptyOne) {
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
  ASSERT_EQ(g_cardItemCount, 3);
  std::mt19937 random(19);
  std::vector<char> noise(240 * 1024);
  for (char& b : noise) b = static_cast<char>(random());
  {
    std::fstream card(rig.CardPath(), std::ios::binary | std::ios::in | std::ios::out);
    card.seekp(17952);  // the first FAT page of a standard 8 MB card
    card.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  const std::vector<uint8_t> damaged = ReadFileBytes(rig.CardPath());
  host.messages.clear();
  host.statusTexts.clear();

  EXPECT_FALSE(view->CmdReadCard("readCard.x=1"));
  ASSERT_EQ(host.MessageTexts(), std::vector<std::string>{"The memory card in port 0 is not formatted or cannot be "
                                                          "read. No saves are shown; formatting it erases it."});
  EXPECT_EQ(host.messages[0].status, "The memory card cannot be read.");
  EXPECT_EQ(host.statusTexts, std::vector<std::string>{"The memory card cannot be read."}) << "no directory read";
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(g_bCardRead, 0);

  // The page that follows says the same, and nothing goes onto the card.
  g_bDirCurrent = 0;
  view->OnDocumentComplete(("file:///" + dir.string() + "/webcv/index.htm").c_str());
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(host.LastStatus(), "No readable memory card in port 0.");
  host.messages.clear();
  EXPECT_EQ(view->RestoreSavesToCard("list=MCDAT000&checkout.x=1"), 0);
  EXPECT_EQ(ReadFileBytes(rig.CardPath()), damaged);
}

// One save's damaged data is that save's error: the card and its other saves read.
TEST_F(CardReadDeviceTest, ADamagedSaveFileLeavesTheCardReadable) {
  rig.Stop();
  CardDirEntry shot{};
  ASSERT_EQ(McOpenImage(rig.CardPath().c_str()), 0);
  ASSERT_EQ(McLookup("BESLES-50001", "shot.jpg", &shot), 0);
  const long at = g_mcDataStart + static_cast<long>(shot.firstCluster) * 2 * 528;
  McCloseImage();
  {
    std::fstream card(rig.CardPath(), std::ios::binary | std::ios::in | std::ios::out);
    card.seekp(at);
    card.write(std::string(1056, '\x5A').data(), 1056);
  }
  rig.Start();
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  EXPECT_EQ(g_cardItemCount, 3);
  EXPECT_EQ(host.LastStatus(), "Directory structure read.");
}

}  // namespace
