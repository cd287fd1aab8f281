// The database page and the check-in form, built from the project's templates.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pages/pages.h"
#include "save_file_builder.h"
#include "time_zone.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for pages built from the installed web templates. SetUp installs them first, because
// both builders write into those template files.
class DatabasePagesTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    InstallWebContent();
  }
  std::string ManagePage() const { return Path("webcv/manage/manage.htm"); }
  std::string CheckInPage() const { return Path("webcv/check_in/check_in.htm"); }
  // Reads a page back as text so the tests can search its HTML.
  std::string Text(const std::string& path) const {
    Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
  }
};

// Counts overlapping matches too, because the search resumes one byte after each hit. For example
// "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The stored stamp is the card's (Japan time); the page shows the PC's local time.
TEST_F(DatabasePagesTest, RowsFollowTheSortedIndexAndTheSortOptionIsMarked) {
  // The stamp {0, 7, 5, 9, 3, 4, 2001} is 09:05:07 on 3 April 2001 Japan time. In New York that is
  // 20:05:07 on 2 April, shown as "20:05:07 02/04/01".
  ScopedTimeZone zone(kNewYork);
  RecordPlan small;
  small.folder = "A";
  small.name = "zeta";
  small.desc = "<b>&";
  small.totalSize = 9999;  // shown, while the size order goes by record length
  small.created = {0, 7, 5, 9, 3, 4, 2001};
  RecordPlan large = small;
  large.folder = "B";
  large.name = "Alpha";
  large.desc = "second";
  large.totalSize = 5;
  large.files = {{"DATA", Fill(100, 1)}};
  // Large comes first in the file, so its index entry comes first before sorting.
  WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({large, small}));

  // Code 2 is the size order. The smaller record sorts first and becomes MCDAT000 even though the
  // file holds it second.
  g_dbSortType = 2;
  view->LoadDatabaseHeaders();
  view->BuildManagePage(ManagePage().c_str());
  const std::string page = Text(ManagePage());
  const std::string firstRow =
      "<tr><font color=\"#FFFFFF\" size=\"2\"><td width=\"18\"><div align=\"center\"><input type=\"checkbox\" "
      "name=list value=\"MCDAT000\"></div></td></font><td width=\"126\"><font color=\"#FFFFFF\" "
      "size=\"2\">zeta</td></font><td width=\"108\"><font color=\"#FFFFFF\" size=\"2\">&lt;b&gt;&amp;</td><td "
      "width=\"66\"><font color=\"#FFFFFF\" size=\"2\">9999</td></font><td width=\"115\"><font color=\"#FFFFFF\" "
      "size=\"2\">20:05:07 02/04/01</td></font></tr>\n";
  // The first row follows the database marker directly, and the description "<b>&" appears
  // HTML-escaped.
  EXPECT_NE(page.find("<!--database-->\n" + firstRow), std::string::npos) << page;
  EXPECT_LT(page.find("MCDAT000"), page.find("Alpha"));
  EXPECT_NE(page.find("value=\"MCDAT001\""), std::string::npos);
  // No "sorted" marker of the template is left in the page, and only the size option carries
  // "checked".
  EXPECT_EQ(Count(page, "<!--sorted"), 0u);
  EXPECT_EQ(Count(page, "\nchecked>"), 1u);
  EXPECT_NE(page.find("value=\"SORTSIZE\"\nchecked>"), std::string::npos);

  // The date order marks Date; an empty database lists no rows.
  g_dbSortType = 4;
  // Without a database the index is empty: no rows, and the table closes right after the marker.
  fs::remove(Path("datacv/cheats.db"));
  view->LoadDatabaseHeaders();
  view->BuildManagePage(ManagePage().c_str());
  const std::string empty = Text(ManagePage());
  EXPECT_EQ(Count(empty, "\nchecked>"), 1u);
  EXPECT_NE(empty.find("value=\"SORTDATE\"\nchecked>"), std::string::npos);
  EXPECT_EQ(Count(empty, "MCDAT"), 0u);
  EXPECT_NE(empty.find("<!--database-->\n</table>"), std::string::npos);
}

// 131 saves make index 130 valid, so the hidden field must carry three digits.
TEST_F(DatabasePagesTest, CheckInFormShowsTheQueuedSave) {
  ScopedTimeZone zone(kNewYork);
  for (int i = 0; i < 131; ++i) AddCardSave(view.get(), {"S" + std::to_string(i), "T" + std::to_string(i), {}});
  CardItem* save = g_cardItems[130];
  std::strcpy(save->title, "A&B <save>");
  save->totalSize = 1234;
  save->entry.created = {0, 7, 5, 9, 3, 4, 2001};
  // A queue of saves 5 and 130 at position 1, so the form shows save 130.
  g_checkInQueue[0] = 5;
  g_checkInQueue[1] = 130;
  g_checkInCount = 2;
  g_checkInPos = 1;
  view->BuildCheckInPage(CheckInPage().c_str());
  const std::string page = Text(CheckInPage());
  // The title is HTML-escaped.
  EXPECT_NE(page.find("<td>\n<font color=\"#FFFFFF\" size=\"2\">A&amp;B &lt;save&gt;</font></td>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<font color=\"#FFFFFF\" size=\"2\">1234</font></td>"), std::string::npos);
  // The form shows only the local date of the stamp (2 April in New York).
  EXPECT_NE(page.find("<font color=\"#FFFFFF\" size=\"2\">02/04/01</font></td>"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"GAMENUM\" value=\"130\">\n"), std::string::npos);
  EXPECT_TRUE(host.navigations.empty());

  // At position 0 the form names save 5, zero-padded to "005".
  g_checkInPos = 0;
  view->BuildCheckInPage(CheckInPage().c_str());
  EXPECT_NE(Text(CheckInPage()).find("value=\"005\""), std::string::npos);

  // A done queue sends the browser to the database page and leaves the form as it was.
  const std::string before = Text(CheckInPage());
  // The position equals the count: the queue is done. The page is not rewritten, the browser is
  // sent to the database page, and the navigation is flagged as the program's own.
  g_checkInPos = 2;
  view->BuildCheckInPage(CheckInPage().c_str());
  EXPECT_EQ(Text(CheckInPage()), before);
  ASSERT_EQ(host.navigations.size(), 1u);
  EXPECT_EQ(host.navigations[0], "file:///" + dir.string() + "/webcv/manage/manage.htm");
  EXPECT_EQ(g_bProgramNav, 1);
}

}  // namespace
