/*
 * Checks the games page and the cheat page built from templates in datacv into webcv/tarrow. The
 * expected rows are placed after the <!--psx--> marker, and the cheat page also gets the game name
 * after <!--gamename-->. SetUp writes minimal templates so each expected page can be compared
 * whole. GameRow and CheatRow rebuild the exact row text the builder is expected to emit. The
 * tests cover index order and escaping, empty input, invalid links, four-digit game numbers and
 * card mode.
 */
#include <filesystem>
#include <fstream>

#include "app/form_protocol.h"
#include "code_view_fixture.h"

namespace {

class CheatPagesTest : public CodeViewTest {
 protected:
  void SetUp() override {
    CodeViewTest::SetUp();
    Write("datacv/gamelist.htm", "<table>\n<!--psx-->\n</table>\n");
    Write("datacv/codelist.htm", "<form>\n<!--psx-->\n</form>\n<b><!--gamename-->\n</b>\n");
    // The cheat page is written into this folder. The invalid-link test relies on the folder
    // existing without the file, so that a missing codelist.htm shows that no page was written.
    std::filesystem::create_directories(dir / "webcv/tarrow/codes");
  }
  void Write(const std::string& relative, const std::string& text) { std::ofstream(Path(relative)) << text; }
  std::string Read(const std::string& relative) { return ReadFileText(Path(relative)); }
  std::string GamesPage() {
    // The builder gets a file URL of its own output path; the result is then read back from disk.
    view->BuildGameListPage(("file:///" + Path("webcv/tarrow/gamelist.htm")).c_str());
    return Read("webcv/tarrow/gamelist.htm");
  }
  std::string CheatsPage(const char* link) {
    view->BuildCodeListPage(link);
    return Read("webcv/tarrow/codes/codelist.htm");
  }
};

// %03d is a minimum width: n=7 gives GALT007 and showcodes007, while n=1000 stays GALT1000.
std::string GameRow(int n, const std::string& name, int cheats) {
  char row[512];
  std::snprintf(row, sizeof row,
                "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"GALT%03d\"></td><td width=\"232\"><font "
                "color=\"#FFFFFF\" size=\"2\"><a href=\"showcodes%03d\">%s</a></font></td><td width=\"72\"><font "
                "color=\"#FFFFFF\" size=\"2\">%d</font></td>\n",
                n, n, name.c_str(), cheats);
  return row;
}

// Pads to three digits for numbers below 100: j=3 gives CLST003 and j=12 gives CLST012.
std::string CheatRow(int j, const std::string& name) {
  return "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"CLST" + std::string(j < 10 ? "00" : "0") +
         std::to_string(j) + "\"></td><td width=\"232\"><font color=\"#FFFFFF\" size=\"2\">" + name + "</font></td>\n";
}

TEST_F(CheatPagesTest, GamesPageListsTheGamesInIndexOrderWithStoredNamesEscaped) {
  // The expected order follows the unsigned byte values of the names ('<' before 'Z' before 0xFC),
  // not download order. A count of 2 for Zed shows that a cheat with no codes still counts. Only
  // the HTML-special characters are escaped; the 0xFC byte passes through.
  DownloadList({{"Zed", {CheatWithCodes("a", 1), CheatWithCodes("b", 0)}}, {"<b>&\"", {}}, {"\xFC" "Ammo", {CheatWithCodes("c", 1)}}});
  EXPECT_EQ(GamesPage(), "<table>\n<!--psx-->\n" + GameRow(1, "&lt;b&gt;&amp;&quot;", 0) + GameRow(2, "\xFC" "Ammo", 1) +
                             GameRow(3, "Zed", 2) + "</table>\n");
}

TEST_F(CheatPagesTest, GamesPageOfAnEmptyListOrNoList) {
  // Before any download, and after an empty one, the template comes back unchanged.
  EXPECT_EQ(GamesPage(), "<table>\n<!--psx-->\n</table>\n");
  DownloadList({});
  EXPECT_EQ(GamesPage(), "<table>\n<!--psx-->\n</table>\n");
}

// The hidden field every page form gets: the stamp of the lists as they are.
std::string StampField() {
  return "<input type=\"hidden\" name=\"LISTSTAMP\" value=\"" + std::to_string(g_listStamp) + "\">\n";
}

TEST_F(CheatPagesTest, CheatsPageOfOneGame) {
  std::vector<TGame> games;
  for (int i = 1; i <= 7; ++i) games.push_back({"G" + std::to_string(i), {}});
  // Game 7 mixes a name that needs escaping, a 255-character name kept whole, and a cheat whose
  // stored name is rendered as the expected row shows.
  games[6] = {"\xFC<7>", {CheatWithCodes("\xFC" "Lives", 1, 0x80), CheatWithCodes("a<b", 0), CheatWithCodes(std::string(255, 'x'), 0)}};
  games[2] = {"G3", {}};
  DownloadList(games);
  EXPECT_EQ(CheatsPage("file:///x/showcodes007"),
            "<form>\n" + StampField() + "<!--psx-->\n<input type=\"hidden\" name=\"GAMENUM\" value=\"007\">\n" + CheatRow(1, "Unlimited Lives") +
                CheatRow(2, "a&lt;b") + CheatRow(3, std::string(255, 'x')) + "</form>\n<b><!--gamename-->\n\xFC&lt;7&gt;</b>\n");
  // A bare link with no scheme or folder selects a game just as well. A game without cheats yields
  // only the hidden fields.
  EXPECT_EQ(CheatsPage("showcodes003"),
            "<form>\n" + StampField() +
                "<!--psx-->\n<input type=\"hidden\" name=\"GAMENUM\" value=\"003\">\n</form>\n<b><!--gamename-->\nG3</b>\n");
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(CheatPagesTest, ALinkThatNamesNoGameBuildsNoPage) {
  DownloadList({{"Only", {}}});
  // Number 000 is below the range and 002 is past the only game; the rest are non-digits, a wrong
  // prefix and a sign.
  for (const char* link : {"showcodes000", "showcodes002", "showcodesabc", "showcode001", "showcodes-01"}) {
    SCOPED_TRACE(link);
    host.messages.clear();
    view->BuildCodeListPage(link);
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kInvalidSelectionMessage});
    EXPECT_FALSE(std::filesystem::exists(Path("webcv/tarrow/codes/codelist.htm")));
  }
}

TEST_F(CheatPagesTest, GameNumbersFrom1000OnHaveFourDigits) {
  std::vector<TGame> games;
  // The names sort in the order they are added, so G1999 is game 1000 and the only one with a
  // cheat.
  for (int i = 0; i < 1000; ++i) games.push_back({"G" + std::to_string(1000 + i), {}});
  games.back().cheats.push_back(CheatWithCodes("last", 1));
  DownloadList(games);
  EXPECT_NE(GamesPage().find(GameRow(1000, "G1999", 1)), std::string::npos);
  EXPECT_NE(CheatsPage("showcodes1000").find("value=\"1000\""), std::string::npos);
}

// With a memory card in port 0 the device does not serve its list: the games
// page says how to read it and offers nothing that would talk to the device.
TEST_F(CheatPagesTest, InCardModeTheGamesPageOffersNoDeviceCommand) {
  InstallWebContent();
  DownloadList({{"Left", {}}});
  // Card mode is switched on directly and reset below, so the same list yields both pages.
  g_bCardRead = 1;
  std::string page = GamesPage();
  EXPECT_NE(page.find("when there is no memory card in port 0"), std::string::npos);
  for (const char* gone : {"name=\"readgs\"", "name=\"importCODE\"", "name=\"DELGAME\"", "GALT001"})
    EXPECT_EQ(page.find(gone), std::string::npos) << gone;
  EXPECT_NE(page.find("</form>"), std::string::npos);

  g_bCardRead = 0;
  page = GamesPage();
  EXPECT_NE(page.find("name=\"readgs\""), std::string::npos);
  EXPECT_NE(page.find("GALT001"), std::string::npos);
  EXPECT_EQ(page.find("when there is no memory card in port 0"), std::string::npos);
}

}  // namespace
