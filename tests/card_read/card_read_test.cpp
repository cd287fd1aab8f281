#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card/card.h"
#include "card_image_builder.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFileMode = 0x9784;  // an ordinary file, bytes exchanged as on the wire
constexpr uint32_t kSaveMode = 0x2784;

struct FakeFile {
  std::string name;
  Bytes data;
  uint32_t mode = kFileMode;
};

struct FakeSave {
  std::string name;
  uint32_t length;  // folder entries, "." and ".." included
  std::vector<FakeFile> files;
  std::string afterName = "";  // bytes the device leaves after the name's zero
};

Bytes Entry(const std::string& name, uint32_t length, uint32_t mode, const std::string& afterName = "") {
  CardDirEntry e{};
  std::memcpy(e.name, name.data(), name.size());
  std::memcpy(e.name + name.size() + 1, afterName.data(), afterName.size());
  e.length = length;
  e.firstCluster = 0x40 + length;
  e.entryRef = 0x80000000u | length;
  e.mode = mode;
  e.created = CardTimeStamp{0, 7, 5, 9, 3, 4, 2001};
  const auto* b = reinterpret_cast<const uint8_t*>(&e);
  return Bytes(b, b + sizeof e);
}

Bytes FileEntry(const FakeFile& f) { return Entry(f.name, static_cast<uint32_t>(f.data.size()), f.mode); }

// Plays the device side of a whole directory read from a scripted pipe.
class FakeCard {
 public:
  explicit FakeCard(ScriptedPipe& pipe) : pipe_(pipe) {}

  void Find(uint32_t status, const Bytes& entry) {
    Verdict(0);
    Bytes reply = ScriptedPipe::BigEndian(status);
    reply.insert(reply.end(), entry.begin(), entry.end());
    Reply(reply);
  }
  void FindEnd() { Find(1, Bytes(96, 0)); }
  void Verdict(uint32_t v) {
    pipe_.QueueVerdict(v);
    ++blocks;
  }
  void Reply(const Bytes& reply, bool spoilSum = false) {
    pipe_.QueueReply(reply, spoilSum);
    blocks += static_cast<int>((reply.size() + 4 + LINK_BLOCK_SIZE - 1) / LINK_BLOCK_SIZE);
  }

  // Queues every exchange of ReadCardDirectory for these saves.
  void Script(const std::vector<FakeSave>& saves, const std::vector<uint32_t>& saveModes = {}) {
    for (size_t i = 0; i < saves.size(); ++i)
      Find(0, Entry(saves[i].name, saves[i].length, i < saveModes.size() ? saveModes[i] : kSaveMode,
                    saves[i].afterName));
    FindEnd();
    for (const FakeSave& s : saves) {
      int slots = static_cast<int>(s.length) - 2;
      if (slots <= 0) continue;
      int listed = static_cast<int>(s.files.size());
      if (listed == 0) {
        FindEnd();
        continue;
      }
      Find(0, FileEntry(s.files[0]));
      for (int i = 1; i <= std::min(listed, slots); ++i) {
        if (i < listed)
          Find(0, FileEntry(s.files[i]));
        else
          FindEnd();
      }
    }
    for (const FakeSave& s : saves) {
      int stored = std::min<int>(static_cast<int>(s.files.size()), std::max<int>(0, static_cast<int>(s.length) - 2));
      for (int i = 0; i < stored; ++i) {
        if (s.files[i].name.find("icon.sys") == std::string::npos) continue;
        Verdict(0);
        Reply(s.files[i].data);
        break;
      }
    }
  }

  int blocks = 0;  // read transfers queued

 private:
  ScriptedPipe& pipe_;
};

// Records every report of the progress bar.
struct ProgressHost : TestHost {
  struct Report {
    int upper, pos;
  };
  std::vector<Report> reports;
  void SetProgress(int lower, int upper, int pos) override {
    TestHost::SetProgress(lower, upper, pos);
    reports.push_back({upper, pos});
  }
  // The highest position reached after the bar was last given this range.
  int StepsWithRange(int upper) const {
    int best = -1;
    for (const Report& r : reports)
      if (r.upper == upper) best = std::max(best, r.pos);
    return best;
  }
};

class CardReadTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    AfxSetHost(&rec);
  }
  void TearDown() override {
    AfxSetHost(&host);
    ViewFixture::TearDown();
  }
  CardItem* Child(int save, int j) { return CardItemChildren(g_cardItems[save])[j]; }

  ProgressHost rec;
};

std::vector<uint8_t> Request(BYTE code, const Bytes& args) {
  Bytes v(g_cmdPreamble, g_cmdPreamble + 8);
  v.push_back(code);
  v.insert(v.end(), args.begin(), args.end());
  Bytes sum = ScriptedPipe::BigEndian(ScriptedPipe::Sum(v));
  v.insert(v.end(), sum.begin(), sum.end());
  return v;
}

TEST_F(CardReadTest, CardWithoutSaves) {
  ScriptedPipe pipe;
  FakeCard card(pipe);
  card.Script({});
  g_openSave = 2;
  view->ReadCardDirectory();
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(view->m_bBusy, 0);
  EXPECT_EQ(g_openSave, -1);
  EXPECT_EQ(rec.progressUpper, 0);
  EXPECT_EQ(rec.statusTexts, (std::vector<std::string>{"Reading Memory Card...", "Memory card files retrieved."}));
  ASSERT_FALSE(pipe.writes.empty());
  EXPECT_EQ(pipe.writes[0], Request(CMD_FIND_FIRST, Bytes(64, 0)));  // the root is 64 zero bytes
  EXPECT_EQ(pipe.reads, card.blocks);
  EXPECT_TRUE(rec.messages.empty());
}

TEST_F(CardReadTest, ReadsSavesTheirFilesAndTitles) {
  std::vector<FakeSave> saves = {
      // icon.sys names list.ico for all three icons; the picture test is case-sensitive.
      {"BESLES-50001",
       6,
       {{"icon.sys", IconSysBytes("\x82\x60\x82\x61 Save&Go", "list.ico", "list.ico", "list.ico")},
        {"list.ico", Bytes(300, 1)},
        {"PIC.JPG", Bytes(1000, 2)},
        {"DATA", Bytes(500, 3)}},
       "garbage"},
      // No icon.sys: titled by its folder name, every visible file counted, never a picture save.
      {"NO$ICON", 5, {{"shot.jpg", Bytes(200, 4)}, {"secret", Bytes(300, 5), kFileMode | CARD_MODE_HIDDEN}}},
      {"EMPTY", 2, {}},
      // Five slots, a listing of three.
      {"SHORT", 7, {{"a", Bytes(10, 6)}, {"b", Bytes(20, 7)}, {"c", Bytes(30, 8)}}},
      // A real picture; a hidden one is never counted.
      {"PICS",
       5,
       {{"BAK_icon.sys", IconSysBytes("Pics", "i.ico", "i.ico", "i.ico")},
        {"a.jpg", Bytes(40, 9)},
        {"x.jpg", Bytes(50, 10), kFileMode | CARD_MODE_HIDDEN}}},
      // More entries than slots: the first slots' worth is kept.
      {"FULL", 4, {{"p", Bytes(1, 1)}, {"q", Bytes(2, 1)}, {"r", Bytes(4, 1)}}},
  };
  ScriptedPipe pipe;
  FakeCard card(pipe);
  card.Script(saves);
  view->ReadCardDirectory();

  ASSERT_EQ(g_cardItemCount, 6);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(pipe.reads, card.blocks);
  EXPECT_EQ(view->m_bBusy, 0);

  struct Expect {
    const char* title;
    int children, total, picture;
  } expected[] = {{"AB Save:Go", 4, 1500, 0}, {"NO.ICON", 2, 200, 0}, {"EMPTY", 0, 0, 0},
                  {"SHORT", 3, 60, 0},      {"Pics", 3, 40, 1},    {"FULL", 2, 3, 0}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const CardItem* s = g_cardItems[i];
    EXPECT_STREQ(s->title, expected[i].title);
    EXPECT_EQ(+s->childCount, expected[i].children);
    EXPECT_EQ(+s->totalSize, expected[i].total);
    EXPECT_EQ(+s->hasPicture, expected[i].picture);
  }
  EXPECT_EQ(CardItemChildren(g_cardItems[2]), nullptr);
  EXPECT_EQ(std::memcmp(g_cardItems[0]->rawTitle, "\x82\x60\x82\x61 Save&Go", 11), 0);
  EXPECT_STREQ(Child(0, 2)->title, "PIC.JPG");
  EXPECT_EQ(+Child(3, 2)->entry.length, 30u);
  EXPECT_STREQ(g_iconFileNames[0], "");  // the last save had no icon.sys

  // The save's folder request carries its whole 64-byte name field, bytes after the zero too.
  Bytes name(64, 0);
  std::memcpy(name.data(), "BESLES-50001\0garbage", 20);
  EXPECT_NE(std::find(pipe.writes.begin(), pipe.writes.end(), Request(CMD_FIND_FIRST, name)), pipe.writes.end());

  // Two outer steps per save; the icon.sys reads show their texts but leave the bar alone.
  EXPECT_EQ(rec.StepsWithRange(12), 12);
  EXPECT_EQ(rec.progressPos, 0);
  EXPECT_EQ(rec.statusTexts,
            (std::vector<std::string>{"Reading Memory Card...", "Getting (icon.sys)", "Finished Copying",
                                      "Getting (BAK_icon.sys)", "Finished Copying", "Memory card files retrieved."}));
}

TEST_F(CardReadTest, IconSysOfOddSizes) {
  // A 5000-byte icon.sys is received whole (the next exchange still lines up);
  // a 200-byte one reads as zeros past its end: empty title, empty icon names.
  std::vector<FakeSave> saves = {
      {"LONG", 4, {{"icon.sys", IconSysBytes("Long", "l.ico", "l.ico", "l.ico", 5000)}, {"DATA", Bytes(9, 0)}}},
      {"SHORT", 4, {{"icon.sys", IconSysBytes("", "", "", "", 200)}, {"DATA", Bytes(9, 0)}}},
  };
  ScriptedPipe pipe;
  FakeCard card(pipe);
  card.Script(saves);
  std::memset(g_iconFileNames, 'x', sizeof g_iconFileNames);
  view->ReadCardDirectory();
  ASSERT_EQ(g_cardItemCount, 2);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_STREQ(g_cardItems[0]->title, "Long");
  EXPECT_EQ(+g_cardItems[0]->totalSize, 9);
  EXPECT_STREQ(g_cardItems[1]->title, "");
  EXPECT_STREQ(g_iconFileNames[1], "");
  EXPECT_EQ(+g_cardItems[1]->totalSize, 9);  // an empty icon name names no file
}

TEST_F(CardReadTest, FolderLengthsWithoutSlotsOrMoreThanACardHolds) {
  std::vector<FakeSave> saves = {{"ZERO", 0, {}},
                                 {"HUGE", 0xFFFFFFFFu, {}},
                                 {"ONE", 1, {}},
                                 {"BIG", CARD_MAX_FOLDER_ENTRIES + 3, {}}};
  ScriptedPipe pipe;
  FakeCard card(pipe);
  // No folder is listed: two have no slots, and two claim more entries than a card holds.
  for (const FakeSave& s : saves) card.Find(0, Entry(s.name, s.length, kSaveMode));
  card.FindEnd();
  view->ReadCardDirectory();
  ASSERT_EQ(g_cardItemCount, 2);
  EXPECT_EQ(pipe.reads, card.blocks);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(+g_cardItems[i]->childCount, 0);
    EXPECT_EQ(CardItemChildren(g_cardItems[i]), nullptr);
  }
  EXPECT_STREQ(g_cardItems[1]->entry.name, "ONE");
  EXPECT_EQ(rec.MessageTexts(), (std::vector<std::string>{
                                    "The memory card's directory is damaged: an entry claims more than a card "
                                    "holds. Some saves or files are not shown."}));
  EXPECT_EQ(rec.LastStatus(), "Memory card files retrieved.");
}

TEST_F(CardReadTest, DamagedFileEntriesAreLeftOutAndNamesReadOnlyInTheirField) {
  ScriptedPipe pipe;
  FakeCard card(pipe);
  card.Find(0, Entry("SAVE", 5, kSaveMode));
  card.FindEnd();
  // An icon.sys claiming 9,000,000 bytes is never asked for; a 64-byte name has no zero.
  card.Find(0, Entry("icon.sys", 9000000, kFileMode));
  const std::string longName(64, 'A');
  card.Find(0, Entry(longName, 10, kFileMode));
  card.FindEnd();
  view->ReadCardDirectory();
  ASSERT_EQ(g_cardItemCount, 1);
  EXPECT_EQ(pipe.reads, card.blocks) << "no file read was sent";
  ASSERT_EQ(+g_cardItems[0]->childCount, 1);
  const CardItem* file = CardItemChildren(g_cardItems[0])[0];
  EXPECT_EQ(std::string(file->title), std::string(63, 'A'));
  EXPECT_EQ(+g_cardItems[0]->totalSize, 10);
  EXPECT_EQ(rec.MessageTexts().size(), 1u);
  EXPECT_EQ(g_bCommError, 0);
}

TEST_F(CardReadTest, LinkFailures) {
  {
    // Root find-first: no message here, empty tree, the flag left for the caller.
    ScriptedPipe pipe;
    view->ReadCardDirectory();
    EXPECT_EQ(g_bCommError, 1);
    EXPECT_EQ(g_cardItemCount, 0);
    EXPECT_EQ(view->m_bBusy, 0);
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(rec.LastStatus(), "Reading Memory Card...");
  }
  ResetLinkState();
  {
    // A save's folder request: the process ends.
    ScriptedPipe pipe;
    FakeCard card(pipe);
    card.Find(0, Entry("SAVE", 4, kSaveMode));
    card.FindEnd();
    EXPECT_THROW(view->ReadCardDirectory(), ProcessEnded);
    EXPECT_EQ(rec.MessageTexts(), (std::vector<std::string>{"Communication error"}));
    EXPECT_EQ(view->m_bBusy, 0);
  }
}

TEST_F(CardReadTest, ChecksumErrorsAreShownAndTheReadGoesOn) {
  ScriptedPipe pipe;
  FakeCard card(pipe);
  card.Verdict(1);  // the device rejects our sum
  Bytes reply = ScriptedPipe::BigEndian(0);
  Bytes e = Entry("SAVE", 2, kSaveMode);
  reply.insert(reply.end(), e.begin(), e.end());
  card.Reply(reply, /*spoilSum=*/true);
  card.FindEnd();
  view->ReadCardDirectory();
  EXPECT_EQ(rec.MessageTexts(), (std::vector<std::string>{"Checksum Error", "Checksum Error"}));
  EXPECT_EQ(rec.messages[0].caption, "Corvane");
  ASSERT_EQ(g_cardItemCount, 1);
  EXPECT_STREQ(g_cardItems[0]->entry.name, "SAVE");
}

TEST_F(CardReadTest, FileReadProgressAndRequest) {
  struct Case {
    uint32_t length;
    int range;  // (length + 96) / step, one step each
  } cases[] = {{964, 265}, {0, 96}, {63, 159}, {160, 256}, {1000, 274}, {100000, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ResetLinkState();
    rec.reports.clear();
    rec.statusTexts.clear();
    ScriptedPipe pipe;
    FakeCard card(pipe);
    Bytes data(c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    card.Verdict(0);
    card.Reply(data);

    CardItem file{};
    Bytes e = Entry("BISLPS-1$", c.length, kFileMode);
    std::memcpy(&file.entry, e.data(), 96);
    Bytes buffer(c.length + 1, 0xEE);
    view->ReadCardFile(&file, buffer.data());

    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(buffer.back(), 0xEE);
    EXPECT_EQ(rec.StepsWithRange(c.range), c.range);
    EXPECT_EQ(rec.progressPos, 0);
    EXPECT_EQ(rec.statusTexts, (std::vector<std::string>{"Getting (BISLPS-1$)", "Finished Copying"}));
    EXPECT_TRUE(rec.messages.empty());
    ASSERT_FALSE(pipe.writes.empty());
    EXPECT_EQ(pipe.writes[0], Request(CMD_READ_FILE, e));
  }
}

}  // namespace
