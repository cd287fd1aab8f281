/*
 * Tests how a form post becomes a command. FindFormCommand gives the index of the first literal of
 * the dispatch order found in the post, or -1, and FormCommandLiteral turns that index back into
 * its text. DecodeFormText copies one field's decoded value. The dispatcher tests send posts
 * through the AppTest fixture and read the results from its host's messages and navigations and
 * from the app's globals.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/form_protocol.h"
#include "app_fixture.h"
#include "pages/pages.h"

namespace {

// Which command a post reaches: the first literal in the dispatch order.
TEST(FormCommandOrderTest, FirstLiteralInTheOrderWins) {
  // Each post, with the literal of the command it must reach.
  const struct {
    const char* post;
    const char* literal;
  } cases[] = {
      // Text typed into a field never names a command: only field names do.
      {"GAMENAME=format.x&GAMEDESC=x&GAMENUM=001&done.x=3&done.y=4", "done.x"},
      {"GAMENAME=MEMC001&GAMEDESC=DELSAVE.x&GAMENUM=001&done.x=3&done.y=4", "done.x"},
      {"cancelAll.x=1&cancelAll.y=2", "cancelAll.x"},
      {"cancel.x=1&cancel.y=2", "cancel.x"},
      {"importCODE.x=1&importCODE.y=1", "importCODE.x"},
      {"import.x=1&import.y=1", "import.x"},
      {"list=MCDAT001&DELSAVE.x=1", "DELSAVE.x"},
      {"list=MCDAT001&save.x=1", "save.x"},
      {"sortby=SORTDESC&sort2.x=1", "sort2.x"},
      {"sortby=SORTDATE&sort.x=1", "sort.x"},
      {"list=MEMC001&format.x=1&delete.x=1", "delete.x"},
      {"filezzz004.x=1&filezzz004.y=1&list=MEMC001", "filezzz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    // A wrong index shows up here as a wrong literal text.
    EXPECT_STREQ(FormCommandLiteral(FindFormCommand(c.post)), c.literal);
  }
  // The search is case-sensitive and finds nothing in an unknown post.
  for (const char* post : {"SAVE.x=1", "Format.x=1", "list=MEMC001", "", "name=format.x", "a=b=readCard.x&c"})
    EXPECT_EQ(FindFormCommand(post), -1) << post;
  // A null post also gives -1.
  EXPECT_EQ(FindFormCommand(nullptr), -1);
}

TEST(FormTextTest, DecodesTheValueUpToItsAmpersand) {
  const struct {
    const char* post;
    bool ok;
    const char* text;
  } cases[] = {
      {"GAMENAME=My+Save%2D1&GAMEDESC=x&", true, "My Save-1"},
      {"GAMENAME=&GAMEDESC=x&", true, ""},
      {"GAMENAME=%4:%41&", true, "@A"},  // ':' to '@' count 0 as digits
      {"GAMENAME=ABCDEFGHIJKLMNOPQRSTUVWXYZ&", true, "ABCDEFGHIJKLMNOP"},
      {"GAMENAME=Never+ended", false, ""},
      {"GAMENAME=bad%2d&", false, ""},  // lower-case hex is not in the table
      {"GAMENAME=cut%4", false, ""},
      {"GAMEDESC=only&", false, ""},
  };
  // Plus signs become spaces and %XX becomes a byte; a failed case is only checked for its result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    // Room for 16 characters and the NUL, so the 26 letters come out as the first 16.
    char out[17];
    const char* end = nullptr;
    EXPECT_EQ(DecodeFormText(c.post, "GAMENAME", out, &end), c.ok);
    if (c.ok) {
      EXPECT_STREQ(out, c.text);
      // end is left on the '&' that closes the value.
      EXPECT_EQ(*end, '&');
    }
  }
}

using DispatcherTest = AppTest;

TEST_F(DispatcherTest, PostWithoutDataGoesAhead) {
  CByteArray none;
  // An empty array gives true, and the app sends no message and no navigation of its own.
  EXPECT_TRUE(view->DispatchFormCommand("file:///x/webcv/index.htm", none));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_TRUE(host.navigations.empty());
}

TEST_F(DispatcherTest, UnknownPostGoesAheadAndBytesNeedNoTerminatingNul) {
  CByteArray data;
  for (char c : std::string("list=MEMC001&sortby=SORTSIZE&sort.x=1")) data.Add(static_cast<BYTE>(c));
  // The bytes carry no NUL at their end, so the dispatcher must stop at the array's size; false
  // means the sort command took the post.
  EXPECT_FALSE(view->DispatchFormCommand("", data));
  EXPECT_EQ(g_cardSortType, 1);
  // A post that names no command gives true.
  EXPECT_TRUE(Dispatch("list=MEMC001&name=x"));
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(DispatcherTest, TextTypedIntoTheCheckInFormRunsNoCommand) {
  for (int i = 0; i < 2; ++i) AddSave("SAVE" + std::to_string(i), {"DATA"});
  // The field text names DELSAVE.x and format.x, but only done.x may run.
  for (const char* post : {"GAMENAME=MEMC001&GAMEDESC=DELSAVE.x&GAMENUM=000&done.x=3&done.y=4",
                           "GAMENAME=format.x&GAMEDESC=mine&GAMENUM=000&done.x=3&done.y=4"}) {
    SCOPED_TRACE(post);
    // Set before each post, so a 0 afterwards shows that done.x ran.
    g_bCheckInArmed = 1;
    host.navigations.clear();
    EXPECT_FALSE(Dispatch(post));
    EXPECT_TRUE(host.messages.empty()) << "no question, no deletion message";
    EXPECT_TRUE(pipe->writes.empty()) << "nothing sent to the device";
    EXPECT_EQ(g_cardItemCount, 2);
    EXPECT_EQ(g_bCheckInArmed, 0) << "the check-in form's own command ran";
    EXPECT_EQ(LastPage(), "manage/manage.htm");
  }
}

TEST_F(DispatcherTest, OpeningASaveShowsItsFilesAndGoesOnToTheLaterCommands) {
  InstallWebContent();
  for (int i = 0; i < 5; ++i) AddSave("SAVE" + std::to_string(i), {"icon.sys", "DATA" + std::to_string(i)});

  // The three digits are the save's index: 004 opens the fifth of the five saves.
  EXPECT_TRUE(Dispatch("filezzz004.x=3&filezzz004.y=2&list=MEMC001"));
  EXPECT_EQ(g_openSave, 4);
  EXPECT_EQ(LastPage(), "file/file.htm");
  EXPECT_TRUE(std::filesystem::exists(Path("webcv/file/file.htm")));

  // Both commands run, opening save 2 and then sorting, so this post adds two navigations and the
  // last one is index.htm.
  EXPECT_FALSE(Dispatch("filezzz002.x=1&sortby=SORTSIZE&sort.x=1"));
  EXPECT_EQ(g_openSave, 2);
  EXPECT_EQ(g_cardSortType, 1);
  ASSERT_EQ(host.navigations.size(), 3u);
  EXPECT_EQ(LastPage(), "index.htm");
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(DispatcherTest, SaveNumberThatNamesNoSaveIsRefused) {
  AddSave("ONLY");
  // 001 is past the only save, at index 0; no digits, letters or a sign are refused as well.
  for (const char* post : {"filezzz001.x=1", "filezzz.x=1", "filezzzabc.x=1", "filezzz-01.x=1"}) {
    SCOPED_TRACE(post);
    host.messages.clear();
    EXPECT_FALSE(Dispatch(post));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_STREQ(host.messages[0].text.c_str(), kInvalidSelectionMessage);
  }
  EXPECT_EQ(g_openSave, -1);
  EXPECT_TRUE(host.navigations.empty());
}

// The key that wins is the one first in the key list, not the first in the post: SORTALPHA beats
// SORTDATE.
TEST_F(DispatcherTest, FirstSortKeyOfTheKeyListWins) {
  const struct {
    const char* post;
    // 0 for SORTALPHA, 1 for SORTSIZE, 2 for SORTTYPE and 3 for SORTDATE.
    int type;
  } cases[] = {
      {"sortby=SORTDATE&sort.x=1&SORTALPHA", 0},
      {"sortby=SORTSIZE&sort.x=1", 1},
      {"sortby=SORTTYPE&sort.x=1", 2},
      {"sortby=SORTDATE&sort.x=1", 3},
      {"sortby=SORTDATE&SORTTYPE&sort.x=1", 2},
      {"sort.x=1", 2},  // no key: the order stays
  };
  // The cases share one fixture, so the last one keeps the 2 that the case before it set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    host.navigations.clear();
    EXPECT_FALSE(Dispatch(c.post));
    EXPECT_EQ(g_cardSortType, c.type);
    EXPECT_EQ(LastPage(), "index.htm");
  }
}

}  // namespace
