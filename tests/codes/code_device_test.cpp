// The code-list transfers, commands and import against the virtual device
// without a card: its memory is the file codes.bin.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "code_list_fixture.h"
#include "full_disk.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace {

class CodeDeviceTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    memory_ = Image({{"Delta", {CheatWithCodes("d", 2)}}, {"Alpha", {}}, {"Charlie", {CheatWithCodes("c", 1, 0x80)}}});
    WriteMemory(memory_);
    rig.Start();
  }
  void TearDown() override {
    rig.Stop();
    ViewFixture::TearDown();
  }
  // A block with header bytes that are all non-zero, an old used length and left-overs after the list.
  static std::vector<BYTE> Image(const std::vector<TGame>& games) {
    std::vector<BYTE> image(CODELIST_IMAGE_SIZE, 0xEE);
    for (size_t i = 0; i < CODELIST_IMAGE_LIST_OFFSET; ++i) image[i] = static_cast<BYTE>(0x80 | i);
    std::vector<BYTE> list = ListBytes(games);
    std::copy(list.begin(), list.end(), image.begin() + CODELIST_IMAGE_LIST_OFFSET);
    return image;
  }
  void WriteMemory(const std::vector<BYTE>& image) {
    std::ofstream(rig.CodesPath(), std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  std::vector<BYTE> Memory() const { return ReadFileBytes(rig.CodesPath()); }
  // The device's block holds the header of the download, zeros at 40-75, the
  // used length and the list in memory.
  void ExpectMemoryHoldsTheList() {
    std::vector<BYTE> m = Memory();
    ASSERT_EQ(m.size(), CODELIST_IMAGE_SIZE);
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + 40, memory_.begin()));
    EXPECT_EQ(std::vector<BYTE>(m.begin() + 40, m.begin() + 76), std::vector<BYTE>(36, 0));
    EXPECT_TRUE(std::equal(m.begin() + 76, m.begin() + 124, memory_.begin() + 76));
    uint32_t used = m[124] | (m[125] << 8) | (m[126] << 16) | (uint32_t{m[127]} << 24);
    EXPECT_EQ(used, ListLength());
    EXPECT_TRUE(std::equal(m.begin() + 128, m.end(), g_codeList));
  }

  VirtualDeviceHarness rig{false};
  std::vector<BYTE> memory_;
};

TEST_F(CodeDeviceTest, DeletingGamesAndCheatsChangesTheDeviceMemory) {
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Charlie", "Delta"}));
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
  ExpectMemoryHoldsTheList();
  std::filesystem::create_directories(dir / "webcv/tarrow/codes");
  std::ofstream(Path("datacv/codelist.htm")) << "<!--psx-->\n<!--gamename-->\n";
  ASSERT_FALSE(view->CmdDeleteCheats("GAMENUM=002&list=CLST001&DELCODE.x=1"));
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{{"Delta", {}}, {"Charlie", {CheatWithCodes("c", 1, 0x80)}}}));
  ExpectMemoryHoldsTheList();
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(CodeDeviceTest, ImportedCodesReachTheDevice) {
  ASSERT_TRUE(view->DownloadCodeList());
  std::vector<BYTE> file = CodeFileBytes({{"Bravo", {CheatWithCodes("b", 3)}}, {"alpha", {CheatWithCodes("a", 1)}}});
  std::string path = Path("in.tvk");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  view->ImportCodeFile(path.c_str());
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));
  ExpectMemoryHoldsTheList();
}

TEST_F(CodeDeviceTest, AnUnwrittenDeviceHoldsAnEmptyList) {
  rig.Stop();
  std::filesystem::remove(rig.CodesPath());
  rig.Start();
  ASSERT_TRUE(view->DownloadCodeList());
  EXPECT_EQ(CodeListGetGameCount(), 0u);
  ASSERT_TRUE(view->UploadCodeList());
  std::vector<BYTE> m = Memory();
  EXPECT_EQ(std::vector<BYTE>(m.begin() + 124, m.begin() + 132), (std::vector<BYTE>{4, 0, 0, 0, 0, 0, 0, 0}));
}

// The games page of the device memory, then a card put into port 0: the code
// commands say how to reach the codes and the program goes on; the list shown
// stays what the device holds.
TEST_F(CodeDeviceTest, ACardPutInShowsTheHintAndTheProgramGoesOn) {
  const std::string hint =
      "The cheat codes are read from the Tarrow when there is no memory card in port 0. Take the memory card out, "
      "then press Read card on the Memory card tab.";
  const std::string notChanged = "The change was not made. " + hint;
  const std::vector<std::string> games = {"Alpha", "Charlie", "Delta"};
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  ASSERT_EQ(IndexNames(), games);
  rig.Stop();
  { CardImageBuilder card(rig.CardPath()); }
  rig.Start();
  host.navigations.clear();

  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{hint});
  EXPECT_EQ(host.messages[0].caption, "Corvane");
  EXPECT_EQ(IndexNames(), games);
  // The page and the status line agree with the box: the card's, with no code
  // command, and no claim that the codes were read.
  EXPECT_EQ(host.LastStatus(), "The cheat codes were not read: a memory card is in port 0.");
  EXPECT_EQ(host.messages[0].status, host.LastStatus()) << "said before the box";
  ASSERT_EQ(host.navigations, std::vector<std::string>{"file:///" + dir.string() + "/webcv/tarrow/gamelist.htm"});
  InstallWebContent();
  view->BuildGameListPage(host.navigations.back().c_str());
  const std::string page = ReadFileText(dir / "webcv/tarrow/gamelist.htm");
  EXPECT_NE(page.find(hint), std::string::npos);
  for (const char* gone : {"name=\"readgs\"", "name=\"importCODE\"", "name=\"DELGAME\"", "GALT001"})
    EXPECT_EQ(page.find(gone), std::string::npos) << gone;

  std::vector<BYTE> file = CodeFileBytes({{"Bravo", {CheatWithCodes("b", 3)}}});
  const std::string path = Path("in.tvk");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  host.messages.clear();
  host.chosenFiles.push_back(path);
  ASSERT_FALSE(view->CmdImportCodeFile("importCODE.x=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{notChanged});
  EXPECT_EQ(IndexNames(), games) << "the merged list did not reach the device";
  EXPECT_EQ(host.navigations.back(), "file:///" + dir.string() + "/webcv/tarrow/gamelist.htm");

  host.messages.clear();
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{notChanged});
  EXPECT_EQ(IndexNames(), games);
  EXPECT_EQ(Memory(), memory_);

  // Card out again: the codes are read and imported as before.
  rig.Stop();
  std::filesystem::remove(rig.CardPath());
  rig.Start();
  host.messages.clear();
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  host.chosenFiles.push_back(path);
  ASSERT_FALSE(view->CmdImportCodeFile("importCODE.x=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));
  ExpectMemoryHoldsTheList();
}

// A code list read after a card could not be read: the status line says what
// was done, not what failed before.
TEST_F(CodeDeviceTest, TheStatusLineSaysTheCodesWereRead) {
  rig.Stop();
  std::ofstream(rig.CardPath(), std::ios::binary) << std::string(8192 * 2 * 528, '\0');  // not formatted
  rig.Start();
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));
  ASSERT_EQ(host.LastStatus(), "The memory card cannot be read.");
  rig.Stop();
  std::filesystem::remove(rig.CardPath());
  rig.Start();
  host.messages.clear();
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(host.LastStatus(), "Cheat codes read.");
  host.statusTexts.clear();
  ASSERT_FALSE(view->CmdReadCard("readCard.x=1"));  // no card: the device's own memory
  EXPECT_EQ(host.LastStatus(), "Cheat codes read.");
}

// A download that did not arrive as the device sent it, or a device memory that
// cannot be read whole (codes.bin cut short by another program), is never loaded:
// an edit would write it back over the device's list. The list shown before stays.
TEST_F(CodeDeviceTest, ADamagedDownloadIsNeverLoaded) {
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  const std::vector<std::string> games = IndexNames();
  const std::vector<std::string> boxes = {"Checksum Error", kCodeListDamagedMessage};

  rig.device().AimFault({DeviceFaultKind::kSpoilSum, CMD_READ_CODE_LIST});
  host.messages.clear();
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  EXPECT_EQ(host.MessageTexts(), boxes);
  EXPECT_EQ(IndexNames(), games);

  std::vector<BYTE> cut = memory_;
  cut.resize(CODELIST_IMAGE_LIST_OFFSET + ListLength() / 2);
  WriteMemory(cut);
  host.messages.clear();
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  EXPECT_EQ(host.MessageTexts(), boxes);
  EXPECT_EQ(IndexNames(), games);
  EXPECT_EQ(Memory(), cut);
}

TEST_F(CodeDeviceTest, ARefusedUploadShowsWhatTheDeviceHolds) {
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  const std::vector<BYTE> before = Memory();
  const struct {
    DeviceFaultKind fault;
    const char* message;
    std::vector<std::string> games;  // what the device holds afterwards
  } cases[] = {
      {DeviceFaultKind::kSpoilVerdict,
       "The change was not made: the Tarrow did not take the new cheat-code list. The list it holds is shown.",
       {"Alpha", "Charlie", "Delta"}},
      {DeviceFaultKind::kSpoilSum,
       "The Tarrow's answer to the new cheat-code list was damaged, so the change may not have been made. The list "
       "it holds is shown.",
       {"Charlie", "Delta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    rig.device().AimFault({c.fault, CMD_WRITE_CODE_LIST});
    host.messages.clear();
    ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
    EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"Checksum Error", c.message}));
    // The list in memory, and so the page, is the device's.
    EXPECT_EQ(IndexNames(), c.games);
    EXPECT_EQ(host.navigations.back(), "file:///" + dir.string() + "/webcv/tarrow/gamelist.htm");
  }
}

// A write of the list that fails, then a re-read that arrives damaged: the pages
// show the last list the device confirmed, never the change, so the next write
// that succeeds does not carry the change along unasked.
TEST_F(CodeDeviceTest, AfterAFailedWriteAndADamagedReadTheConfirmedListIsShown) {
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  const std::vector<std::string> games = IndexNames();
  const struct {
    DeviceFaultKind fault;
    const char* message;
  } cases[] = {
      {DeviceFaultKind::kSpoilVerdict,
       "The change was not made: the Tarrow did not take the new cheat-code list. The list it holds is shown."},
      // The device stored it, but never said so.
      {DeviceFaultKind::kSpoilSum,
       "The Tarrow's answer to the new cheat-code list was damaged, so the change may not have been made. The list "
       "it holds is shown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    rig.device().AimFault({c.fault, CMD_WRITE_CODE_LIST});
    rig.device().AimFault({DeviceFaultKind::kSpoilSum, CMD_READ_CODE_LIST});
    host.messages.clear();
    ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
    EXPECT_EQ(host.MessageTexts(),
              (std::vector<std::string>{"Checksum Error", c.message, "Checksum Error", kCodeListDamagedMessage}));
    EXPECT_EQ(IndexNames(), games);
  }
  // A card put in between: nothing is sent, and the pages still show that list.
  rig.device().AnswerNextCardStatus(CARD_STATUS_CARD);
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT002&DELGAME.x=1"));
  EXPECT_EQ(IndexNames(), games);

  host.messages.clear();
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT003&DELGAME.x=1"));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Charlie"}));
  ExpectMemoryHoldsTheList();
}

// A change the device confirmed, then one it did not take, with a re-read that arrives
// damaged: the pages show the confirmed change, so the next write that succeeds does not
// bring the deleted game back.
TEST_F(CodeDeviceTest, AConfirmedChangeOutlivesALaterFailedOne) {
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
  rig.device().AimFault({DeviceFaultKind::kSpoilVerdict, CMD_WRITE_CODE_LIST});
  rig.device().AimFault({DeviceFaultKind::kSpoilSum, CMD_READ_CODE_LIST});
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Charlie", "Delta"}));
  host.messages.clear();
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT002&DELGAME.x=1"));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"Charlie"});
  ExpectMemoryHoldsTheList();
}

// The device's folder on a full disk: every write of the list says that the
// change was not made and why, and the pages show the list the device still
// holds; codes.bin stays byte for byte as it was. With room again, the same
// change is stored.
TEST_F(CodeDeviceTest, OnAFullDiskNoChangeOfTheListIsShownAsMade) {
  const std::string notStored =
      "The change was not made: the PC's disk is full, so the Tarrow's cheat-code list could not be written. The "
      "list it holds is shown.";
  std::filesystem::create_directories(dir / "webcv/tarrow/codes");
  std::ofstream(Path("datacv/codelist.htm")) << "<!--psx-->\n<!--gamename-->\n";
  const std::vector<BYTE> file = CodeFileBytes({{"Bravo", {CheatWithCodes("b", 3)}}});
  for (const char* name : {"in.tvk", "webcv/linked.tvk"})
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  const std::string link = "file:///" + Path("webcv/linked.tvk");
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  const std::vector<std::string> games = IndexNames();

  FullDisk disk(rig.dir);
  disk.Fill();
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"delete a game", [&] { view->CmdDeleteGames("list=GALT001&DELGAME.x=1"); }},
      {"delete a cheat", [&] { view->CmdDeleteCheats("GAMENUM=003&list=CLST001&DELCODE.x=1"); }},
      {"import a code file",
       [&] {
         host.chosenFiles.push_back(Path("in.tvk"));
         view->CmdImportCodeFile("importCODE.x=1");
       }},
      {"follow a link to a code file", [&] { view->DownloadCodeFile(link.c_str()); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    c.change();
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{notStored});
    EXPECT_EQ(IndexNames(), games) << "the list in memory, and so the page, is the device's";
    EXPECT_EQ(Memory(), memory_);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(rig.dir)) files.push_back(entry.path().filename());
    EXPECT_EQ(files.size(), 2u) << "codes.bin and the filler, no part of a new list";
  }

  disk.Free();
  host.messages.clear();
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Charlie", "Delta"}));
  ExpectMemoryHoldsTheList();
}

// Another error writing codes.bin on the PC is named as such.
TEST_F(CodeDeviceTest, AListThatCannotBeWrittenOnThePcIsNotShownAsStored) {
  ASSERT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  Win32FailNextTemporaryFiles(1, EIO);
  ASSERT_FALSE(view->CmdDeleteGames("list=GALT001&DELGAME.x=1"));
  EXPECT_EQ(host.MessageTexts(),
            std::vector<std::string>{"The change was not made: the Tarrow's cheat-code list could not be written on "
                                     "the PC. The list it holds is shown."});
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Charlie", "Delta"}));
  EXPECT_EQ(Memory(), memory_);
}

}  // namespace
