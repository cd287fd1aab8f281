// Posts from pages built before their list changed, and second clicks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"

namespace {

using StalePostTest = AppTest;

const char* const kStale =
    "The list on this page has changed since the page was shown, so nothing was done. Please look at the list again.";

std::string Stamped(unsigned stamp, const std::string& post) { return "LISTSTAMP=" + std::to_string(stamp) + "&" + post; }

TEST_F(StalePostTest, APostFromAPageBuiltBeforeTheListChangedDoesNothing) {
  AddSave("BESLES-00001");
  AddSave("BESLES-00002");
  const unsigned shown = g_listStamp;
  // The card list is sorted in between: the page's positions name other saves now.
  EXPECT_FALSE(Dispatch("sortby=SORTDATE&sort.x=1"));
  host.navigations.clear();
  for (const char* post : {"list=MEMC000&DELSAVE.x=1", "filezzz001.x=1&filezzz001.y=1", "list=MEMC000&checkin.x=1"}) {
    SCOPED_TRACE(post);
    host.messages.clear();
    EXPECT_FALSE(Dispatch(Stamped(shown, post)));
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kStale});
  }
  EXPECT_TRUE(pipe->writes.empty());
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_EQ(g_cardItemCount, 2);

  // The page as it is now works.
  host.messages.clear();
  const size_t look = QueueCardAsRead();
  QueueExchange(0);
  EXPECT_FALSE(Dispatch(Stamped(g_listStamp, "list=MEMC000&DELSAVE.x=1")));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(pipe->writes.size(), look + 1);
}

TEST_F(StalePostTest, ASecondClickOnTheSameButtonIsDroppedAndEndsWhereTheFirstDid) {
  AddSave("BESLES-00001");
  AddSave("BESLES-00002");
  const std::string post = Stamped(g_listStamp, "list=MEMC000&DELSAVE.x=1");
  const size_t look = QueueCardAsRead();
  QueueExchange(0);
  EXPECT_FALSE(Dispatch(post));
  // The browser gave up the first click's page for the second click's answer.
  g_bProgramNav = 0;
  host.navigations.clear();
  EXPECT_FALSE(Dispatch(post));  // sent while the first ran
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(pipe->writes.size(), look + 1) << "one deletion only";
  EXPECT_EQ(host.navigations.size(), 1u);
  EXPECT_EQ(LastPage(), "index.htm");
  EXPECT_EQ(g_bProgramNav, 1);
  EXPECT_EQ(g_bDirCurrent, 0) << "the card page reads the card again when it has loaded";
}

TEST_F(StalePostTest, ListsThatChangeMoveTheStampOn) {
  unsigned before = g_listStamp;
  AddSave("BESLES-00001");
  view->FreeCardDirectory();
  EXPECT_NE(g_listStamp, before);
  before = g_listStamp;
  EXPECT_TRUE(Dispatch("sortby=SORTDESC&sort2.x=1"));
  EXPECT_NE(g_listStamp, before);
  // Commands that change no list leave it.
  before = g_listStamp;
  EXPECT_FALSE(Dispatch("selectAll.x=1"));
  EXPECT_EQ(g_listStamp, before);
}

}  // namespace
