/*
 * Builds the card index page, a save's file page and a save's pictures page from small templates
 * and compares the output byte for byte. Saves are added through AddCardItem from g_cardEntry,
 * then given titles, sizes and picture flags; files are attached as child items. g_cardSortType
 * picks the order and which of the four sort markers gets "checked". g_openSave picks the save a
 * file page shows. A save number that names no save shows a host message and leaves the page
 * unchanged or empty. The zone is the card's own, so stamps read as stored.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "../database/save_file_builder.h"
#include "pages/pages.h"
#include "scripted_pipe.h"
#include "page_fixture.h"
#include "time_zone.h"

namespace {

constexpr uint32_t kPs2 = 0x2784;  // a save folder, mode bytes exchanged as on the wire
constexpr uint32_t kPs1 = kPs2 | CARD_MODE_TYPE;

class CardPagesTest : public PageFixture {
 protected:
  ScopedTimeZone zone_{kCardZone};  // the stamps read as they are stored

  // Appends a save to the tree.
  CardItem* Save(const char* title, int totalSize, int hasPicture = 0, uint32_t mode = kPs2,
                 CardTimeStamp created = {0, 7, 5, 9, 3, 4, 2001}) {
    // AddCardItem builds the new item from g_cardEntry, so the entry is cleared and filled first.
    // A length of 2 is what a save without files carries.
    std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
    std::snprintf(g_cardEntry.name, sizeof g_cardEntry.name, "FOLDER-%s", title);
    g_cardEntry.length = 2;
    g_cardEntry.mode = mode;
    g_cardEntry.created = created;
    view->AddCardItem();
    // The new save is the last one in g_cardItems; its display fields are set after it is added.
    CardItem* s = g_cardItems[g_cardItemCount - 1];
    std::snprintf(s->title, sizeof s->title, "%s", title);
    s->totalSize = totalSize;
    s->hasPicture = hasPicture;
    s->childCount = 0;
    return s;
  }
  // Gives a save its files: name, length, mode.
  void Files(CardItem* save, std::initializer_list<std::tuple<const char*, uint32_t, uint32_t>> files) {
    CardItem** slots = AllocCardItemChildren(save, static_cast<int>(files.size()));
    int j = 0;
    for (const auto& [name, length, mode] : files) {
      // Each child is filled from g_cardEntry, so the entry is cleared and refilled per file. All
      // files share one creation stamp, which shows as 23:59:58 31/12/99.
      std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
      std::snprintf(g_cardEntry.name, sizeof g_cardEntry.name, "%s", name);
      g_cardEntry.length = length;
      g_cardEntry.mode = mode;
      g_cardEntry.created = CardTimeStamp{0, 58, 59, 23, 31, 12, 1999};
      slots[j++] = view->FillChildFromEntry(static_cast<CardItem*>(calloc(1, sizeof(CardItem))));
    }
    save->childCount = j;
    // The save's entry length counts its files plus two, matching the 2 given to a save with none.
    save->entry.length = static_cast<uint32_t>(j + 2);
  }

  // The psx marker line is kept and the rows follow it. Each of the four sorted marker lines, "<a
  // <!--sorted-->" included, is dropped and replaced by its mark, so the page goes on with "mid\n"
  // and then the marks.
  static constexpr const char* kSortTemplate =
      "top\n<!--psx-->\nmid\n<a <!--sorted-->\n|\n<!--sorted\n|\n<!--sorted\n|\n<!--sorted-->\nend\n";
};

// The page's end after the four sort markers of kSortTemplate, with "checked" at the k-th.
std::string Marks(int k) {
  std::string out;
  // For k = 2 this gives "|\n|\nchecked|\nend\n".
  for (int i = 0; i < 4; ++i) out += std::string(i == k ? "checked" : "") + (i < 3 ? "|\n" : "end\n");
  return out;
}

// Expected row for save index i. The checkbox and image button carry the three-digit index, and a
// save with pictures has its title wrapped in a showpic link with the same number.
std::string SaveRow(int i, const std::string& title, int size, const std::string& date, bool pictures) {
  char row[1024];
  if (pictures)
    std::snprintf(row, sizeof row,
                  "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"MEMC%03d\" %s></td><td "
                  "valign=\"middle\"><input type=\"image\" name=filezzz%03d value=\"file1\" border=\"0\" "
                  "src=\"file/disk_icon.gif\"></td><td width=\"232\"><font color=\"#FFFFFF\" size=\"2\"><a "
                  "href=\"showpic%03d\">%s</a></font></td><td width=\"72\"><font color=\"#FFFFFF\" "
                  "size=\"2\">%d</font></td><td width=\"118\"><font color=\"#FFFFFF\" "
                  "size=\"2\">%s</td></font></tr>\n",
                  i, "", i, i, title.c_str(), size, date.c_str());
  else
    std::snprintf(row, sizeof row,
                  "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"MEMC%03d\" %s></td><td "
                  "valign=\"middle\"><input type=\"image\" name=filezzz%03d value=\"file1\" border=\"0\" "
                  "src=\"file/disk_icon.gif\"></td><td width=\"232\"><font color=\"#FFFFFF\" "
                  "size=\"2\">%s</font></td><td width=\"72\"><font color=\"#FFFFFF\" size=\"2\">%d</font></td><td "
                  "width=\"118\"><font color=\"#FFFFFF\" size=\"2\">%s</td></font></tr>\n",
                  i, "", i, title.c_str(), size, date.c_str());
  return row;
}

TEST_F(CardPagesTest, CardPageRowsSortedHiddenSkippedAndTitlesEscaped) {
  Template("index.htm", kSortTemplate);
  Save("Zeta", 300);
  Save("alpha", 100, 1);
  Save("Hidden", 50, 0, kPs2 | CARD_MODE_HIDDEN);
  Save("<b>Mid&\"</b>", 200);
  g_cardSortType = 0;
  view->BuildIndexPage(Path("webcv/index.htm").c_str());
  // Sorted by title: alpha, Hidden (skipped, index 1 kept), <b>..., Zeta; "<" sorts before letters.
  const std::string date = "09:05:07 03/04/01";
  // '<' (0x3C) sorts before letters, so the escaped title is at 0, alpha at 1, Hidden at 2 and
  // Zeta at 3. The hidden save gets no row, and its number is not reused, so the rows are 0, 1 and
  // 3. Every stamp {0,7,5,9,3,4,2001} reads 09:05:07 03/04/01.
  EXPECT_EQ(Read("webcv/index.htm"), "top\n<!--psx-->\n" + SaveRow(0, "&lt;b&gt;Mid&amp;&quot;&lt;/b&gt;", 200, date, false) +
                                         SaveRow(1, "alpha", 100, date, true) + SaveRow(3, "Zeta", 300, date, false) +
                                         "mid\n" + Marks(0));
  // Sorting leaves the hidden save at position 2 of g_cardItems.
  EXPECT_STREQ(g_cardItems[2]->title, "Hidden");  // the order stays in the tree
}

TEST_F(CardPagesTest, SortOptionMarks) {
  Template("index.htm", kSortTemplate);
  Template("file.htm", kSortTemplate);
  Save("only", 1);
  g_openSave = 0;
  for (int type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    g_cardSortType = type;
    // For type 2 the tail must be "|\n|\nchecked|\nend\n" on both pages.
    view->BuildIndexPage(("file:///" + Path("webcv/index.htm")).c_str());  // a URL is taken as its path
    view->BuildFilePage(Path("webcv/file.htm").c_str());
    for (const char* page : {"webcv/index.htm", "webcv/file.htm"}) {
      std::string text = Read(page);
      std::string tail = text.substr(text.find("mid\n") + 4);
      EXPECT_EQ(tail, Marks(type)) << page;
    }
  }
}

TEST_F(CardPagesTest, EmptyCardGivesMarkersWithoutRows) {
  Template("index.htm", kSortTemplate);
  view->BuildIndexPage(Path("webcv/index.htm").c_str());
  // With no saves, the psx line is followed directly by the rest, and the first sort marker, type
  // 0, is checked.
  EXPECT_EQ(Read("webcv/index.htm"), "top\n<!--psx-->\nmid\n" + Marks(0));
}

TEST_F(CardPagesTest, FilePageLeavesOutHiddenAndIconFilesKeepingIndexes) {
  Template("file.htm", "<!--psx\n");
  CardItem* s = Save("S", 0);
  Save("Other", 0);
  // icon.sys, both .ico files whatever their case, and the hidden file get no row. DATA$1 is shown
  // as DATA.1 and a<b is escaped, and they keep their indexes 1 and 5.
  Files(s, {{"icon.sys", 964, kPs2},
            {"DATA$1", 5000, kPs2},
            {"list.ico", 10, kPs2},
            {"hide", 7, kPs2 | CARD_MODE_HIDDEN},
            {"BIG.ICO", 10, kPs2},
            {"a<b", 12, kPs2}});
  g_openSave = 0;
  std::filesystem::create_directories(Path("webcv/file"));
  view->BuildFilePage(Path("webcv/file/file.htm").c_str());
  auto row = [](int j, const char* name, int size) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "<tr><td width=\"10\"><input type=\"checkbox\" name=list value=\"MEMC%03d\" %s></td></font><td "
                  "width=\"234\"><font color=\"#FFFFFF\" size=\"2\">%s</font></td><td width=\"72\"><font "
                  "color=\"#FFFFFF\" size=\"2\">%d</font></td><td width=\"118\"><font color=\"#FFFFFF\" "
                  "size=\"2\">%s</font></td></font></tr>\n",
                  j, "", name, size, "23:59:58 31/12/99");
    return std::string(buf);
  };
  // The template has no sort markers: the mark is appended.
  EXPECT_EQ(Read("webcv/file/file.htm"), "<!--psx\n" + row(1, "DATA.1", 5000) + row(5, "a&lt;b", 12) + "checked");
}

TEST_F(CardPagesTest, SaveNumbersThatNameNoSaveAreRefused) {
  Template("file.htm", "<!--psx\n");
  Template("stills.htm", "<!--piccys\n");
  Save("S", 0);
  std::ofstream(Path("webcv/file.htm")) << "old";
  // With one save only 0 is valid; -1, 1 and 999 are refused, and the old file page is not
  // rewritten.
  for (int bad : {-1, 1, 999}) {
    g_openSave = bad;
    view->BuildFilePage(Path("webcv/file.htm").c_str());
  }
  EXPECT_EQ(Read("webcv/file.htm"), "old");
  // The pictures page is shown whatever the builder does: it comes out empty.
  std::filesystem::create_directories(Path("webcv/stills"));
  // Three refused file-page builds and four refused pictures links make the 7 messages counted
  // below.
  for (const char* link : {"showpic001", "showpic", "showpic0x1", "nothing"}) {
    std::ofstream(Path("webcv/stills/stills.htm")) << "another save's pictures";
    view->BuildStillsPage(link);
    EXPECT_EQ(Read("webcv/stills/stills.htm"), "") << link;
  }
  ASSERT_EQ(host.messages.size(), 7u);
  for (const auto& m : host.messages) {
    EXPECT_EQ(m.text, "This save is not on the memory card. Please read the memory card again.");
    EXPECT_EQ(m.caption, "Corvane");
  }
}

TEST_F(CardPagesTest, PicturesPageFetchesJpgFilesTwoToAParagraph) {
  Template("stills.htm", "head\n<!--piccys-->\ntail\n");
  std::filesystem::create_directories(Path("webcv/stills"));
  Save("S", 0);
  CardItem* s = Save("P", 0, 1);
  // Hidden files are fetched too; the test is case-sensitive.
  Files(s, {{"a.jpg", 3, kPs2}, {"icon.sys", 964, kPs2}, {"b.JPG", 4, kPs2}, {"h.jpg", 2, kPs2 | CARD_MODE_HIDDEN},
            {"c.jpg", 0, kPs2}});
  ScriptedPipe pipe;
  // The card side for save P is queued first. Then comes one verdict and reply per picture, in
  // fetch order: a.jpg, h.jpg and the empty c.jpg. b.JPG fails the case-sensitive test and
  // icon.sys is no picture.
  QueueSaveOnCard(&pipe, s);
  const std::vector<std::vector<uint8_t>> pictures = {{1, 2, 3}, {9, 8}, {}};
  for (const auto& p : pictures) {
    pipe.QueueVerdict(0);
    pipe.QueueReply(p);
  }
  // "showpic001" selects save 1, P; the fetched pictures are written as pic1 to pic3 in fetch
  // order.
  view->BuildStillsPage("showpic001");
  for (int n = 1; n <= 3; ++n) {
    std::string data = Read("webcv/stills/pic" + std::to_string(n) + ".jpg");
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), pictures[n - 1]) << n;
  }
  // Two pictures go to a paragraph: pic1 and pic2 share one, pic3 opens the next, and the text
  // after the marker line follows.
  EXPECT_EQ(Read("webcv/stills/stills.htm"),
            "head\n<p><img src=\"pic1.jpg\" width=\"182\" height=\"143\"> <img src=\"pic2.jpg\" width=\"182\" "
            "height=\"143\"></p>\n<p><img src=\"pic3.jpg\" width=\"182\" height=\"143\"> tail\n");
  // The status line reports the end of the copying.
  EXPECT_EQ(host.LastStatus(), "Finished Copying");
}

}  // namespace
