/*
 * Tests the form-post commands of CLumioView that delete cheats or games, save checked games to a
 * code file, import a code file, select all and read the code list. Each test starts from five
 * games, A to E, where only B has cheats, loaded into the view by the fixture. The posts mimic
 * submitted forms: list=CLSTnnn picks a cheat of the game in GAMENUM, and list=GALTnnn picks a
 * game by its one-based position. Results are checked against the list area, the host's recorded
 * messages, dialogs and navigations, and the count of writes.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/form_protocol.h"
#include "code_view_fixture.h"

namespace {

// Navigated compares these page paths with a file URL built from the fixture's directory.
const std::string kGamesPage = "/webcv/tarrow/gamelist.htm";
const std::string kCheatsPage = "/webcv/tarrow/codes/codelist.htm";

class CheatCommandsTest : public CodeViewTest {
 protected:
  void SetUp() override {
    CodeViewTest::SetUp();
    // A minimal codelist.htm under datacv, and the folder the cheats page is written to, must both
    // exist before any command shows that page.
    std::ofstream(Path("datacv/codelist.htm")) << "<!--psx-->\n<!--gamename-->\n";
    std::filesystem::create_directories(dir / "webcv/tarrow/codes");
    std::vector<TGame> games = {{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}, {"E", {}}};
    // Game B, number 002, gets cheats c1 to c6 holding j % 3 codes, that is 1, 2, 0, 1, 2, 0, so
    // c3 and c6 hold no codes.
    for (int j = 1; j <= 6; ++j) games[1].cheats.push_back(CheatWithCodes("c" + std::to_string(j), j % 3));
    DownloadList(games);
  }
  std::vector<std::string> CheatNames(int n) {
    std::vector<std::string> names;
    for (const TCheat& c : ReadGame(CodeListGetGame(n)).cheats) names.push_back(c.name);
    return names;
  }
  bool Navigated(const std::string& page) const {
    // Only the most recent navigation counts, so an earlier visit to the page does not satisfy it.
    return !host.navigations.empty() && host.navigations.back() == "file:///" + dir.string() + page;
  }
  // Runs a command that uploads, with a device that takes the block.
  BOOL Uploading(BOOL (CLumioView::*command)(const char*), const char* post) {
    // The answers are queued first so the command's upload finds a reply, and the write count
    // taken before the call shows that the command sent something.
    QueueUploadAnswers();
    size_t writes = Writes();
    BOOL result = (view.get()->*command)(post);
    EXPECT_GT(Writes(), writes);
    std::vector<BYTE> sent = UploadedImage();
    // The uploaded image, past its first 128 bytes, must equal g_codeList, so the list the view
    // now holds is the one that was sent.
    EXPECT_TRUE(std::equal(sent.begin() + 128, sent.end(), g_codeList));
    return result;
  }
};

TEST_F(CheatCommandsTest, DeleteCheatsUploadsAndShowsTheCheatsPageAgain) {
  // Cheats 2 and 5 are removed, leaving c1, c3, c4, c6, and the games keep their order. Every call
  // in these tests is expected to return FALSE, whether it succeeds or refuses.
  EXPECT_FALSE(Uploading(&CLumioView::CmdDeleteCheats, "GAMENUM=002&list=CLST002&list=CLST005&DELCODE.x=3&DELCODE.y=4"));
  EXPECT_EQ(CheatNames(2), (std::vector<std::string>{"c1", "c3", "c4", "c6"}));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_TRUE(Navigated(kCheatsPage));
  const std::string text = ReadFileText(Path("webcv/tarrow/codes/codelist.htm"));
  EXPECT_NE(text.find("value=\"002\""), std::string::npos);
  // The rebuilt page numbers the four remaining cheats from 1, so CLST004 appears and CLST005 does
  // not.
  EXPECT_NE(text.find("CLST004"), std::string::npos);
  EXPECT_EQ(text.find("CLST005"), std::string::npos);
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(CheatCommandsTest, DeleteCheatsTakesNumbersInAnyOrderOnce) {
  // Order and repeats don't matter: 005, 002, 005 removes the same two cheats once each.
  EXPECT_FALSE(Uploading(&CLumioView::CmdDeleteCheats, "GAMENUM=002&list=CLST005&list=CLST002&list=CLST005&DELCODE.x=1"));
  EXPECT_EQ(CheatNames(2), (std::vector<std::string>{"c1", "c3", "c4", "c6"}));
}

TEST_F(CheatCommandsTest, DeleteGamesUploadsAndShowsTheGamesPage) {
  // GALT003 given twice and GALT001 remove C and A once each, leaving B, D, E.
  EXPECT_FALSE(Uploading(&CLumioView::CmdDeleteGames, "list=GALT003&list=GALT001&list=GALT003&DELGAME.x=1"));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"B", "D", "E"}));
  EXPECT_TRUE(Navigated(kGamesPage));
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(CheatCommandsTest, NothingSelectedToDelete) {
  std::vector<BYTE> before = ListArea();
  // An empty cheat selection neither navigates nor writes, while an empty game selection still
  // returns to the games page; both show the same message.
  EXPECT_FALSE(view->CmdDeleteCheats("GAMENUM=002&DELCODE.x=1"));
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_FALSE(view->CmdDeleteGames("DELGAME.x=1"));
  EXPECT_TRUE(Navigated(kGamesPage));
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>(2, "There is nothing selected to delete")));
  EXPECT_EQ(ListArea(), before);
  EXPECT_EQ(Writes(), 0u);
}

// Posts that name nothing of the list, or no number at all, change nothing.
TEST_F(CheatCommandsTest, RefusedSelections) {
  struct Case {
    BOOL (CLumioView::*command)(const char*);
    const char* post;
    const char* message;
  } cases[] = {
      {&CLumioView::CmdDeleteCheats, "list=CLST001&DELCODE.x=1", kIncompleteFormMessage},
      {&CLumioView::CmdDeleteCheats, "GAMENUM=abc&list=CLST001&DELCODE.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteCheats, "GAMENUM=006&list=CLST001&DELCODE.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteCheats, "GAMENUM=001&list=CLST001&DELCODE.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteCheats, "GAMENUM=002&list=CLST007&DELCODE.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteCheats, "GAMENUM=002&list=CLST000&DELCODE.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteCheats, "GAMENUM=002&list=CLSTx1&DELCODE.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteGames, "list=GALT006&DELGAME.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdDeleteGames, "list=GALT001&list=GALT&DELGAME.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdSaveGames, "list=GALT000&SAVEGLST.x=1", kInvalidSelectionMessage},
      {&CLumioView::CmdSaveGames, "list=GALT1&list=GALT+2&SAVEGLST.x=1", kInvalidSelectionMessage},
  };
  // This snapshot shows that each refused post leaves the list area unchanged, byte for byte.
  std::vector<BYTE> before = ListArea();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post);
    host.messages.clear();
    // Each post gets exactly one message. A missing GAMENUM gives the incomplete-form text. A
    // number that is missing, not numeric, zero, past the five games or past B's six cheats, or a
    // cheat of A, which has none, gives the invalid-selection text.
    EXPECT_FALSE((view.get()->*c.command)(c.post));
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{c.message});
    EXPECT_EQ(ListArea(), before);
  }
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_TRUE(host.fileDialogs.empty());
}

TEST_F(CheatCommandsTest, SaveGamesWritesTheCheckedGamesToTheChosenFile) {
  std::string path = Path("saved.tvk");
  host.chosenFiles.push_back(path);
  // Games 2 and 5, B with its cheats and E empty, go to the path chosen in a save dialog, and
  // nothing is written to the device.
  EXPECT_FALSE(view->CmdSaveGames("list=GALT002&list=GALT005&SAVEGLST.x=1"));
  ASSERT_EQ(host.fileDialogs.size(), 1u);
  const FileDialogRecord& dialog = host.fileDialogs[0];
  EXPECT_FALSE(dialog.open);
  EXPECT_EQ(dialog.fileName, "*.tvk");
  EXPECT_EQ(dialog.filter, "Tarrow Code Files (*.tvk)|*.tvk|");
  EXPECT_EQ(dialog.flags, DWORD{OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT});
  EXPECT_EQ(ReadFileBytes(path), CodeFileBytes({ReadGame(CodeListGetGame(2)), {"E", {}}}));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"File(s) have been saved"});
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(CheatCommandsTest, SaveGamesWithoutAFile) {
  EXPECT_FALSE(view->CmdSaveGames("SAVEGLST.x=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"There is nothing selected"});
  EXPECT_TRUE(host.fileDialogs.empty());
  host.messages.clear();
  // Cancelled, or a file that cannot be created: no file, no message.
  host.chosenFiles = {"", Path("no/such/folder/x.tvk")};
  // The first call gets the empty name, a cancel. The second gets a path in a missing folder,
  // which the command neither creates nor reports.
  EXPECT_FALSE(view->CmdSaveGames("list=GALT001&SAVEGLST.x=1"));
  EXPECT_FALSE(view->CmdSaveGames("list=GALT001&SAVEGLST.x=1"));
  EXPECT_EQ(host.fileDialogs.size(), 2u);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(Path("no")));
}

TEST_F(CheatCommandsTest, ImportCodeFileAlwaysEndsOnTheGamesPage) {
  // No chosen file is queued, so the open dialog yields nothing, yet the command still goes to the
  // games page without a message.
  EXPECT_FALSE(view->CmdImportCodeFile("importCODE.x=1"));
  ASSERT_EQ(host.fileDialogs.size(), 1u);
  EXPECT_TRUE(host.fileDialogs[0].open);
  EXPECT_EQ(host.fileDialogs[0].fileName, "*.tvk");
  EXPECT_EQ(host.fileDialogs[0].filter, "Tarrow Code Files (*.tvk)|*.tvk|");
  EXPECT_TRUE(Navigated(kGamesPage));
  EXPECT_TRUE(host.messages.empty());

  std::string path = Path("in.tvk");
  std::vector<BYTE> file = CodeFileBytes({{"F", {CheatWithCodes("f", 1)}}});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  host.chosenFiles.push_back(path);
  host.navigations.clear();
  // The imported game F ends up after the existing games, and the merged list is uploaded.
  EXPECT_FALSE(Uploading(&CLumioView::CmdImportCodeFile, "importCODE.x=1"));
  EXPECT_EQ(IndexNames().back(), "F");
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
  EXPECT_TRUE(Navigated(kGamesPage));
}

TEST_F(CheatCommandsTest, ReadCodesAndSelectAll) {
  std::vector<BYTE> before = ListArea();
  EXPECT_FALSE(view->CmdSelectAll("list=GALT001&selectAll.x=1"));
  EXPECT_EQ(ListArea(), before);
  EXPECT_TRUE(host.navigations.empty());

  // Reading the code list replaces all five games with the downloaded image's single game, Fresh.
  QueueDownload(Image({{"Fresh", {}}}));
  EXPECT_FALSE(view->CmdReadCodeList("readgs.x=1"));
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"Fresh"});
  EXPECT_TRUE(Navigated(kGamesPage));
}

}  // namespace
