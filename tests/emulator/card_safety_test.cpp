// The card image's journal, empty files as every tool writes them, and the
// check of a whole card.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>

#include "card_journal_bytes.h"
#include "emulator_test_util.h"

namespace {

namespace fs = std::filesystem;

class CardSafetyTest : public CardImageTest {
 protected:
  void SetUp() override {
    CardImageTest::SetUp();
    FormatImage();
    ASSERT_EQ(McCreateDir("SAVE"), 0);
    ASSERT_EQ(McCreateDir("OTHER"), 0);
    AddFile("OTHER", "keep", std::vector<BYTE>(3000, 0x5A));
  }
  void AddFile(const char* save, const char* name, const std::vector<BYTE>& data) {
    CardDirEntry parent = Lookup(save);
    ASSERT_EQ(McAddFile(&parent, name, data.data(), static_cast<uint32_t>(data.size())), 0) << name;
  }
  // The 32-bit first-cluster field of a listed entry, as the card holds it.
  uint32_t FirstClusterField(const CardDirEntry& e) {
    std::vector<BYTE> c = Cluster(static_cast<int>(e.entryRef & 0xFFFF));
    const BYTE* p = c.data() + (e.entryRef >> 31) * MC_ENTRY_SIZE + 0x10;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  void SetFirstClusterField(const CardDirEntry& e, uint32_t v) {
    std::vector<BYTE> c = Cluster(static_cast<int>(e.entryRef & 0xFFFF));
    std::memcpy(c.data() + (e.entryRef >> 31) * MC_ENTRY_SIZE + 0x10, &v, 4);
    PutCluster(static_cast<int>(e.entryRef & 0xFFFF), c);
    McFlush();
  }
  static void WriteBytesTo(const std::string& path, const std::vector<BYTE>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
  }
  std::string JournalPath() const { return path_ + ".journal"; }
  bool JournalEmpty() const { return !fs::exists(JournalPath()) || fs::file_size(JournalPath()) == 0; }
  static std::vector<BYTE> WithPage(std::vector<BYTE> image, uint32_t page, const std::vector<BYTE>& bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + size_t{page} * CARD_PAGE_SIZE);
    return image;
  }
};

TEST_F(CardSafetyTest, EveryImageWrittenHereIsSound) {
  McCloseImage();
  ASSERT_EQ(McOpenImage(path_.c_str()), 0);
  EXPECT_EQ(McCheckCard(), std::vector<std::string>{});
  EXPECT_TRUE(JournalEmpty()) << "a finished command leaves nothing in the journal";
}

TEST_F(CardSafetyTest, TheImageTakesACommandOnlyWholeFromItsJournal) {
  McCloseImage();
  const std::vector<BYTE> image = ReadFileBytes(path_);
  std::vector<BYTE> page(image.begin() + 700 * CARD_PAGE_SIZE, image.begin() + 701 * CARD_PAGE_SIZE);
  page[0] ^= 0xFF;
  const std::vector<BYTE> filled(CARD_PAGE_SIZE, 0x33);
  const std::vector<BYTE> journal = CardJournalBytes(image, {{700, page}, {3, filled}});
  const std::vector<BYTE> replayed = WithPage(WithPage(image, 700, page), 3, filled);

  // Cut short anywhere, or spoiled, it is dropped and the image stays as it was.
  std::vector<std::vector<BYTE>> broken;
  for (size_t cut : {size_t{3}, size_t{8}, size_t{30}, size_t{500}, journal.size() - 1})
    broken.emplace_back(journal.begin(), journal.begin() + static_cast<long>(cut));
  broken.push_back(journal);
  broken.back()[journal.size() / 2] ^= 1;
  for (const std::vector<BYTE>& j : broken) {
    WriteBytesTo(JournalPath(), j);
    ASSERT_EQ(McOpenImage(path_.c_str()), 0);
    McCloseImage();
    EXPECT_EQ(ReadFileBytes(path_), image) << j.size();
    EXPECT_TRUE(JournalEmpty());
  }

  // Complete, it is replayed onto its card: as the command found it, with a page of it
  // written by a command or replay cut short, or with a page torn where its first disk
  // sector ends, its changes lying on both sides of that end. A journal of the version
  // before, which keeps no sums of a page's parts, is replayed alike over whole pages.
  const std::vector<BYTE> halfDone = WithPage(image, 700, page);
  std::vector<BYTE> torn3 = image;
  const size_t sectorEnd3 = 512 - 3 * CARD_PAGE_SIZE % 512;
  ASSERT_NE(image[3 * CARD_PAGE_SIZE + sectorEnd3 - 1], filled[0]);
  ASSERT_NE(image[3 * CARD_PAGE_SIZE + sectorEnd3 + 1], filled[0]);
  std::copy(filled.begin(), filled.begin() + static_cast<long>(sectorEnd3), torn3.begin() + 3 * CARD_PAGE_SIZE);
  const std::vector<BYTE> previous = PreviousCardJournalBytes(image, {{700, page}, {3, filled}});
  struct Start {
    const char* what;
    const std::vector<BYTE>& journal;
    const std::vector<BYTE>& card;
  };
  // Puts the journal beside the card and opens it: what opening did with the journal.
  auto open = [&](const Start& s) {
    WriteBytesTo(path_, s.card);
    WriteBytesTo(JournalPath(), s.journal);
    CardJournalReport report;
    EXPECT_TRUE(CardImageOpen(path_.c_str(), true, &report));
    McCloseImage();
    return report;
  };
  const Start replays[] = {{"untouched", journal, image},
                           {"a page written", journal, halfDone},
                           {"a page torn at its sector end", journal, torn3},
                           {"the version before's, untouched", previous, image},
                           {"the version before's, a page written", previous, halfDone},
                           {"the version before's, every page written", previous, replayed}};
  for (const Start& r : replays) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(open(r).outcome, CARD_JOURNAL_REPLAYED);
    EXPECT_TRUE(ReadFileBytes(path_) == replayed);
    EXPECT_TRUE(JournalEmpty());
  }

  // Onto another card, or a card changed since in a page of it or elsewhere, it is not
  // replayed: the image stays as it is and the journal is kept aside. A journal of the
  // version before cannot tell a torn page of its card from another card's: refused too.
  std::vector<BYTE> otherPage = page;
  otherPage[100] ^= 1;
  // A page torn with one part neither as it was nor as the journal has it.
  std::vector<BYTE> torn = image;
  std::copy(page.begin() + CARD_PAGE_DATA, page.end(), torn.begin() + 700 * CARD_PAGE_SIZE + CARD_PAGE_DATA);
  torn[700 * CARD_PAGE_SIZE + 100] ^= 1;
  const std::vector<BYTE> otherCard = WithPage(image, 3, otherPage);
  const std::vector<BYTE> changedElsewhere = WithPage(replayed, 5000, otherPage);
  const std::vector<BYTE> shorter(image.begin(), image.end() - CARD_PAGE_SIZE);
  const Start refusals[] = {{"another card", journal, otherCard},
                            {"changed elsewhere", journal, changedElsewhere},
                            {"shorter", journal, shorter},
                            {"a part neither before nor after", journal, torn},
                            {"the version before's, a page torn", previous, torn3}};
  int refused = 0;
  for (const Start& r : refusals) {
    SCOPED_TRACE(r.what);
    const CardJournalReport report = open(r);
    ++refused;
    const std::string kept = JournalPath() + ".refused" + (refused == 1 ? "" : "." + std::to_string(refused));
    EXPECT_EQ(report.outcome, CARD_JOURNAL_REFUSED);
    EXPECT_EQ(report.keptAs, kept);
    EXPECT_TRUE(ReadFileBytes(path_) == r.card);
    EXPECT_TRUE(JournalEmpty());
    EXPECT_TRUE(ReadFileBytes(kept) == r.journal);
  }
}

// A journal never writes a page outside the image, and its size is checked against
// its page count before anything of it is read or allocated.
TEST_F(CardSafetyTest, AJournalNeverWritesOutsideTheImage) {
  McCloseImage();
  const std::vector<BYTE> image = ReadFileBytes(path_);
  std::vector<BYTE> page(image.begin() + 700 * CARD_PAGE_SIZE, image.begin() + 701 * CARD_PAGE_SIZE);
  page[0] ^= 0xFF;
  const uint32_t pages = static_cast<uint32_t>(image.size() / CARD_PAGE_SIZE);
  std::vector<BYTE> oneMore = CardJournalBytes(image, {{700, page}}), allPages = oneMore;
  oneMore.resize(oneMore.size() - 4);
  allPages.resize(allPages.size() - 4);
  oneMore[4] += 1;
  std::fill(allPages.begin() + 4, allPages.begin() + 8, 0xFF);
  struct Case {
    const char* what;
    std::vector<BYTE> journal;
    uintmax_t sparseSize;  // not 0: the file is grown to this size with a hole
  };
  const Case cases[] = {
      {"a journal of the older form naming page 20000", OldCardJournalBytes({{700, page}, {20000, page}}), 0},
      {"a journal naming page 20000", CardJournalBytes(image, {{700, page}, {20000, page}}), 0},
      {"a journal of the version before naming page 20000",
       PreviousCardJournalBytes(image, {{700, page}, {20000, page}}), 0},
      {"a journal naming the page one past the last", CardJournalBytes(image, {{700, page}, {pages, page}}), 0},
      {"a journal counting one page more than it holds", WithJournalCrc(oneMore), 0},
      {"a journal counting 2^32 - 1 pages", WithJournalCrc(allPages), 0},
      {"a journal file of 256 MB that counts one page", {'L', 'M', 'J', '3', 1, 0, 0, 0}, uintmax_t{256} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytesTo(path_, image);
    WriteBytesTo(JournalPath(), c.journal);
    if (c.sparseSize) fs::resize_file(JournalPath(), c.sparseSize);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    ASSERT_EQ(McOpenImage(path_.c_str()), 0);
    McCloseImage();
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KB more at the peak";
    EXPECT_EQ(fs::file_size(path_), image.size());
    EXPECT_TRUE(ReadFileBytes(path_) == image);
    EXPECT_TRUE(JournalEmpty());
  }
}

TEST_F(CardSafetyTest, EmptyFilesHoldNoClusterAndLeaveTheCardSound) {
  const int freeBefore = McCountFreeClusters();
  AddFile("SAVE", "empty", {});
  CardDirEntry e = Lookup("SAVE", "empty");
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(FirstClusterField(e), 0xFFFFFFFFu);
  EXPECT_EQ(McCountFreeClusters(), freeBefore - 1) << "a cluster of the save's directory, none of the file";
  std::vector<BYTE> data;
  EXPECT_EQ(McReadFileData(e, &data), 0);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(McCheckCard(), std::vector<std::string>{});
  std::vector<BYTE> one = {1};
  CardDirEntry parent = Lookup("SAVE");
  EXPECT_EQ(McAddFile(&parent, "empty", one.data(), 1), -2) << "one name, one file";
}

// An empty file as other tools store it (no chain: 0xFFFFFFFF or 0xFFFF), and as
// older cards of this program did (one cluster), reads and deletes cleanly.
TEST_F(CardSafetyTest, EmptyFilesOfEveryKindReadAndDelete) {
  struct Kind {
    const char* name;
    uint32_t field;  // 0: the file keeps a cluster of its own
  };
  for (const Kind& kind : {Kind{"tool", 0xFFFFFFFF}, Kind{"short", 0xFFFF}, Kind{"cluster", 0}}) {
    for (bool wholeSave : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (wholeSave ? " save" : " file"));
      ASSERT_EQ(McCreateDir("GAME"), 0);
      AddFile("GAME", "data", std::vector<BYTE>(1500, 7));
      AddFile("GAME", "empty", {});
      CardDirEntry e = Lookup("GAME", "empty");
      if (kind.field) {
        SetFirstClusterField(e, kind.field);
      } else {
        int c = McAllocChain(1);
        McFlush();
        SetFirstClusterField(e, static_cast<uint32_t>(c));
        EXPECT_EQ(McCheckCard(), std::vector<std::string>{"/GAME/empty: chain continues after end of file (1 clusters for 0 KB)"});
      }
      const int freeBefore = McCountFreeClusters();
      e = Lookup("GAME", "empty");
      std::vector<BYTE> data;
      EXPECT_EQ(McReadFileData(e, &data), 0);
      EXPECT_TRUE(data.empty());

      if (wholeSave) {
        CardDirEntry game = Lookup("GAME");
        EXPECT_EQ(McRemoveDir(&game), 0);
      } else {
        EXPECT_EQ(McDeleteFile(&e), 0);
        EXPECT_EQ(McCountFreeClusters(), freeBefore + (kind.field ? 0 : 1));
        CardDirEntry game = Lookup("GAME");
        EXPECT_EQ(McRemoveDir(&game), 0);
      }
      EXPECT_EQ(McCheckCard(), std::vector<std::string>{});
      std::vector<CardDirEntry> root;
      ASSERT_EQ(McListEntries(nullptr, &root), 0);
      EXPECT_EQ(root.size(), 2u);
    }
  }
}

// Each kind of damage, made the way a crash or another tool leaves it, is found.
TEST_F(CardSafetyTest, CheckFindsEveryKindOfDamage) {
  AddFile("SAVE", "one", std::vector<BYTE>(1500, 1));
  AddFile("SAVE", "two", std::vector<BYTE>(100, 2));
  McCloseImage();
  const std::vector<BYTE> sound = ReadFileBytes(path_);
  struct Damage {
    const char* what;
    std::function<void()> make;
    std::string finding;
  };
  const Damage damages[] = {
      {"lost cluster", [this] { SetFat(3000, 0xFFFFFFFF); },
       "1 lost clusters: in use in the FAT, in no file (first: cluster 3000)"},
      {"free cluster in a chain",
       [this] {
         CardDirEntry one = Lookup("SAVE", "one");
         SetFat(static_cast<int>(one.firstCluster), Fat(static_cast<int>(one.firstCluster)) & 0x7FFFFFFF);
       },
       "/SAVE/one: chain runs through free cluster "},
      {"cross-link",
       [this] {
         CardDirEntry one = Lookup("SAVE", "one"), two = Lookup("SAVE", "two");
         SetFat(static_cast<int>(two.firstCluster), 0x80000000u | one.firstCluster);
       },
       "/SAVE/two: cross-linked with /SAVE/one at cluster "},
      {"short chain",
       [this] { SetFat(static_cast<int>(Lookup("SAVE", "one").firstCluster), 0xFFFFFFFF); },
       "/SAVE/one: chain ends before end of file (1 clusters for 2 KB)"},
      {"duplicate name",
       [this] {
         CardDirEntry two = Lookup("SAVE", "two");
         std::vector<BYTE> c = Cluster(static_cast<int>(two.entryRef & 0xFFFF));
         std::memcpy(c.data() + (two.entryRef >> 31) * MC_ENTRY_SIZE + 0x40, "one", 4);
         PutCluster(static_cast<int>(two.entryRef & 0xFFFF), c);
         McFlush();
       },
       "/SAVE: duplicate name one"},
      {"bad ECC", [] {}, "page 5000: bad ECC"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    WriteBytesTo(path_, sound);
    ASSERT_EQ(McOpenImage(path_.c_str()), 0);
    d.make();
    McCloseImage();
    if (std::string(d.what) == "bad ECC") {
      std::vector<BYTE> image = ReadFileBytes(path_);
      image[5000 * CARD_PAGE_SIZE + 17] ^= 0x10;
      WriteBytesTo(path_, image);
    }
    ASSERT_EQ(McOpenImage(path_.c_str()), 0);
    std::vector<std::string> findings = McCheckCard();
    ASSERT_FALSE(findings.empty());
    bool found = false;
    for (const std::string& f : findings) found = found || f.rfind(d.finding, 0) == 0;
    EXPECT_TRUE(found) << findings[0];
    McCloseImage();
  }
}

}  // namespace
