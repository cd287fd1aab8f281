/*
 * Checks the shipped HTML templates in the source tree against what the page builders expect of
 * them. kPages lists each template's output folder, its markers in the order the builder consumes
 * them, its image button names and its sort radio values. The templates are parsed with regular
 * expressions. The last test builds real pages from the installed content to see that the chosen
 * sort radio ends up checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages/pages.h"
#include "page_fixture.h"

namespace fs = std::filesystem;

namespace {

// Expectations for one template. folder is relative to webcv and ends in a slash when not empty,
// so folder plus name is the page's path.
struct PageSpec {
  const char* name;
  const char* folder;  // where the page is written below webcv
  std::vector<std::string> markers;
  std::set<std::string> buttons;
  std::vector<std::string> sortValues;
};

// Each template's marker sequence. manage.htm has five sorted markers to match its five sort
// values, SORTDESC included.
const PageSpec kPages[] = {
    {"index.htm", "", {"<!--psx", "<!--sorted", "<!--sorted", "<!--sorted", "<!--sorted"},
     {"readCard", "format", "DELSAVE", "checkin", "sort"}, {"SORTALPHA", "SORTSIZE", "SORTTYPE", "SORTDATE"}},
    {"file.htm", "file/", {"<!--psx", "<!--sorted", "<!--sorted", "<!--sorted", "<!--sorted"}, {"delete", "sort"},
     {"SORTALPHA", "SORTSIZE", "SORTTYPE", "SORTDATE"}},
    {"stills.htm", "stills/", {"<!--piccys"}, {}, {}},
    {"gamelist.htm", "tarrow/", {"<!--cardmode", "<!--psx", "<!--cardmode"}, {"readgs", "importCODE", "SAVEGLST", "DELGAME", "selectAll"}, {}},
    {"codelist.htm", "tarrow/codes/", {"<!--psx", "<!--gamename"}, {"DELCODE"}, {}},
    {"manage.htm", "manage/", {"<!--database", "<!--sorted", "<!--sorted", "<!--sorted", "<!--sorted", "<!--sorted"},
     {"import", "save", "DELDATA", "checkout", "sort2"}, {"SORTALPHA", "SORTDESC", "SORTSIZE", "SORTTYPE", "SORTDATE"}},
    {"check_in.htm", "check_in/", {"<!--filename", "<!--filesize", "<!--date", "<!--gamenum"},
     {"done", "cancel", "cancelAll"}, {}},
};

// Returns the first capture group of every match, so each pattern passed in needs one group.
std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(TemplatesTest, MarkersFormsButtonsAndLinks) {
  const fs::path data = SourceDir() / "datacv";
  const fs::path web = SourceDir() / "webcv";
  std::set<std::string> pages;
  for (const PageSpec& p : kPages) pages.insert(std::string(p.folder) + p.name);

  for (const PageSpec& p : kPages) {
    SCOPED_TRACE(p.name);
    const std::string text = ReadFileText(data / p.name);
    ASSERT_FALSE(text.empty());

    // Markers in the order the builder consumes them, each on a line of its own kind.
    size_t at = 0;
    for (const std::string& m : p.markers) {
      // Each search starts at the end of the previous marker's line, so two markers on one line
      // fail the check.
      at = text.find(m, at);
      ASSERT_NE(at, std::string::npos) << m;
      at = text.find('\n', at);
    }
    // The template holds no sorted markers beyond those the builder consumes.
    EXPECT_EQ(All(text, "(<!--sorted)").size(),
              static_cast<size_t>(std::count(p.markers.begin(), p.markers.end(), "<!--sorted")));

    // Forms post to the page itself.
    for (const std::string& form : All(text, "(<form[^>]*>)")) {
      EXPECT_NE(form.find("method=\"post\""), std::string::npos) << form;
      EXPECT_NE(form.find(std::string("action=\"") + p.name + "\""), std::string::npos) << form;
    }
    // Image buttons are compared as a set. Radio values are compared in order, since sort type n
    // checks the n-th value.
    std::vector<std::string> names = All(text, "type=\"image\" name=\"([^\"]+)\"");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), p.buttons);
    EXPECT_EQ(All(text, "type=\"radio\" name=\"sortby\" value=\"([A-Z]+)\""), p.sortValues);

    // Every picture, style sheet and link resolves inside webcv.
    for (const std::string& ref : All(text, "(?:src|href)=\"([^\"]+)\"")) {
      // References resolve against the page's folder. Each must name a shipped file or a page the
      // program writes.
      fs::path target = (fs::path(p.folder) / ref).lexically_normal();
      EXPECT_TRUE(fs::exists(web / target) || pages.count(target.generic_string())) << ref;
    }
  }
}

TEST(TemplatesTest, CheckInFieldsComeBeforeTheNumberAndEachValueIsFollowed) {
  const std::string text = ReadFileText(SourceDir() / "datacv/check_in.htm");
  size_t name = text.find("name=\"GAMENAME\"");
  size_t desc = text.find("name=\"GAMEDESC\"");
  size_t number = text.find("<!--gamenum");
  // An input must follow the gamenum marker inside the form, and the name field allows 16
  // characters.
  size_t after = text.find("<input", number);
  size_t formEnd = text.find("</form>");
  ASSERT_NE(name, std::string::npos);
  EXPECT_LT(name, desc);
  EXPECT_LT(desc, number);
  EXPECT_LT(after, formEnd);
  EXPECT_NE(text.find("maxlength=\"16\"", name), std::string::npos);
}

class ShippedTemplateTest : public ViewFixture {};

// Every sort order, the date order included, stays checked on the card page,
// the file page and the database page.
TEST_F(ShippedTemplateTest, CheckedLandsInsideTheChosenRadioTag) {
  InstallWebContent();
  std::snprintf(g_cardEntry.name, sizeof g_cardEntry.name, "BESLES-00001");
  g_cardEntry.length = 2;  // a save without files
  view->AddCardItem();
  g_openSave = 0;
  std::filesystem::create_directories(Path("webcv/file"));
  std::filesystem::create_directories(Path("webcv/manage"));
  struct Page {
    const PageSpec& spec;
    int* sortType;
    std::function<void(const std::string&)> build;
  } pages[] = {
      {kPages[0], &g_cardSortType, [&](const std::string& p) { view->BuildIndexPage(p.c_str()); }},
      {kPages[1], &g_cardSortType, [&](const std::string& p) { view->BuildFilePage(p.c_str()); }},
      {kPages[5], &g_dbSortType, [&](const std::string& p) { view->BuildManagePage(p.c_str()); }},
  };
  for (const Page& p : pages) {
    const std::string path = Path(std::string("webcv/") + p.spec.folder + p.spec.name);
    for (size_t type = 0; type < p.spec.sortValues.size(); ++type) {
      SCOPED_TRACE(std::string(p.spec.name) + " " + p.spec.sortValues[type]);
      *p.sortType = static_cast<int>(type);
      p.build(path);
      const std::string page = ReadFileText(path);
      // No marker survives, and exactly one radio, the chosen one, has "checked" just before its
      // closing '>'.
      EXPECT_EQ(page.find("<!--sorted"), std::string::npos);
      EXPECT_EQ(All(page, "value=\"(SORT[A-Z]+)\"\\s*checked>"), std::vector<std::string>{p.spec.sortValues[type]});
    }
  }
}

}  // namespace
