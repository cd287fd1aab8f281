// Names typed on the check-in page in any script: the 16-byte fields keep
// whole characters only.
#include <gtest/gtest.h>

#include <string>

#include "save_file_builder.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

namespace {

class CheckInNamesTest : public PipedViewFixture {
 protected:
  // Stores the one save of the card with the posted name and description.
  SaveRecordHeader CheckIn(const std::string& fields) {
    AddCardSave(view.get(), {"SAVE0", "MY SAVE", {{"DATA", Fill(10, 1)}}});
    view->CmdCheckIn("list=MEMC000&checkin.x=1");
    g_bCheckInArmed = 1;
    // The device's answers are queued before the done command runs: the save's entries, a verdict
    // of 0, then the file's ten bytes.
    QueueSaveOnCard(pipe.get(), g_cardItems[0]);
    pipe->QueueVerdict(0);
    pipe->QueueReply(Fill(10, 1));
    view->CmdCheckInDone((fields + "&GAMENUM=000&end=1&done.x=1").c_str());
    auto parsed = ParseSaveFile(ReadFileBytes(Path("datacv/cheats.db")));
    EXPECT_EQ(parsed.size(), 1u);
    // When the count is wrong, the failure is recorded and an empty header is returned, so the
    // caller's string checks still run.
    return parsed.empty() ? SaveRecordHeader{} : parsed[0].header;
  }
};

TEST_F(CheckInNamesTest, NamesAreCutAtTheLastWholeCharacter) {
  struct Case {
    const char* what;
    const char* posted;
    const char* stored;
  } cases[] = {
      // 日本語のセーブ: seven characters of three bytes; five fit.
      {"Japanese", "%E6%97%A5%E6%9C%AC%E8%AA%9E%E3%81%AE%E3%82%BB%E3%83%BC%E3%83%96",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xBB"},
      {"a letter and eight accented ones", "a%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9",
       "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"eight accented letters, exactly 16 bytes", "%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"four-byte characters", "abc%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80%F0%9F%98%80",
       "abc\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"plain letters", "ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SaveRecordHeader header = CheckIn(std::string("GAMENAME=") + c.posted + "&GAMEDESC=" + c.posted);
    // For Japanese, five three-byte characters make 15 bytes; a sixth would make 18, past the
    // 16-byte field, so it is dropped whole.
    EXPECT_STREQ(header.name, c.stored);
    EXPECT_STREQ(header.desc, c.stored);
    // Each case gets a fresh fixture, so the card and cheats.db start empty; otherwise a second
    // check-in would add a second record and the size check would fail.
    TearDown();
    SetUp();
  }
}

}  // namespace
