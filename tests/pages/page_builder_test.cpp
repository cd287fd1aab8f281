/*
 * Tests the template-copying steps on their own. BeginPage opens a datacv template and the output
 * page. CopyThroughMarker and ReplaceMarker copy lines up to a marker, WriteText and
 * WriteFormatted insert text, and EndPage finishes the page. All calls share one PageBuild and
 * consume the template in order, so markers must be asked for in the order they appear.
 */
#include <gtest/gtest.h>

#include <string>

#include "pages/pages.h"
#include "page_fixture.h"

namespace {

class PageBuilderTest : public PageFixture {
 protected:
  // Builds "out.htm" from t.htm, calling the step between BeginPage and EndPage.
  template <class Step>
  std::string Build(const std::string& tmpl, Step step) {
    Template("t.htm", tmpl);
    PageBuild b;
    // BeginPage takes a template name and the full output path.
    EXPECT_TRUE(BeginPage(&b, view.get(), "t.htm", Path("webcv/out.htm").c_str()));
    step(&b);
    EndPage(&b);
    return Read("webcv/out.htm");
  }
};

TEST_F(PageBuilderTest, CopyThroughKeepsTheMarkerLineAndReplaceDropsIt) {
  std::string page = Build("a\n<td><!--psx--></td>\nb\n<!--sorted-->\nc\n", [](PageBuild* b) {
    CopyThroughMarker(b, "<!--psx");
    WriteText(b, "ROW\n");
    ReplaceMarker(b, "<!--sorted");
    WriteText(b, "checked");
  });
  // The psx line stays before ROW. The sorted line is dropped whole, so "checked" runs straight
  // into "c".
  EXPECT_EQ(page, "a\n<td><!--psx--></td>\nROW\nb\ncheckedc\n");
}

TEST_F(PageBuilderTest, LongLineIsReadInTwoPiecesAndOnlyThePieceWithTheMarkerCounts) {
  // 1500 characters with the marker in the last 477: the first 1023 are one
  // piece (written), the rest is the marker line (dropped).
  std::string line = std::string(1100, 'x') + "<!--sorted" + std::string(390, 'y');
  ASSERT_EQ(line.size(), 1500u);
  std::string page = Build("head\n" + line + "\ntail\n", [](PageBuild* b) {
    ReplaceMarker(b, "<!--sorted");
    WriteText(b, "[G]");
  });
  // The first 1023-character piece has no marker and is written. The 477-character piece that
  // holds the marker is dropped with its newline, so "[G]" runs into "tail".
  EXPECT_EQ(page, "head\n" + line.substr(0, 1023) + "[G]tail\n");
}

TEST_F(PageBuilderTest, MissingMarkerAppendsTheTextAtTheEndAndReadsNoFurther) {
  std::string page = Build("a\nb", [](PageBuild* b) {
    CopyThroughMarker(b, "<!--psx");
    WriteText(b, "R1|");
    ReplaceMarker(b, "<!--sorted");
    WriteText(b, "R2");
  });
  // Without the marker the whole template is copied and "R1|" goes at the end. ReplaceMarker then
  // has nothing left to read, so "R2" follows directly.
  EXPECT_EQ(page, "a\nbR1|R2");
}

TEST_F(PageBuilderTest, MissingTemplateLeavesTheOldPageAndMissingFolderIsNoCrash) {
  std::ofstream(Path("webcv/out.htm")) << "old page";
  PageBuild b;
  EXPECT_FALSE(BeginPage(&b, view.get(), "none.htm", Path("webcv/out.htm").c_str()));
  // After a failed BeginPage every later call does nothing and the old page stays.
  CopyThroughMarker(&b, "<!--psx");
  WriteFormatted(&b, "%d", 1);
  EndPage(&b);
  EXPECT_EQ(Read("webcv/out.htm"), "old page");

  Template("t.htm", "x\n");
  // A missing output folder also makes BeginPage fail, and EndPage must still return.
  EXPECT_FALSE(BeginPage(&b, view.get(), "t.htm", Path("webcv/no/such/folder/out.htm").c_str()));
  EndPage(&b);
}

TEST_F(PageBuilderTest, FormattedTextLongerThanTheLineBufferIsWrittenWhole) {
  std::string name(3000, 'n');
  std::string page = Build("<!--psx\n", [&](PageBuild* b) {
    CopyThroughMarker(b, "<!--psx");
    WriteFormatted(b, "<td>%s</td>%03d\n", name.c_str(), 7);
  });
  // 3000 characters pass through WriteFormatted without being cut.
  EXPECT_EQ(page, "<!--psx\n<td>" + name + "</td>007\n");
}

TEST(PageTextTest, HtmlEscapeAndPagePaths) {
  // Apostrophes are left as they are, and a null string escapes to an empty one.
  EXPECT_EQ(HtmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
  EXPECT_EQ(HtmlEscape(nullptr), "");
  // Four slashes, three slashes and a localhost host all yield the same absolute path; a plain
  // path passes unchanged.
  EXPECT_EQ(PagePathFromUrl("file:////tmp/run/webcv/index.htm"), "/tmp/run/webcv/index.htm");
  EXPECT_EQ(PagePathFromUrl("file:///tmp/run/webcv/index.htm"), "/tmp/run/webcv/index.htm");
  EXPECT_EQ(PagePathFromUrl("file://localhost/tmp/x.htm"), "/tmp/x.htm");
  EXPECT_EQ(PagePathFromUrl("/tmp/x.htm"), "/tmp/x.htm");
}

}  // namespace
