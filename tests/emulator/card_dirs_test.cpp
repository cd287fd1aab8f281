#include <gtest/gtest.h>

#include "emulator_test_util.h"

namespace {

class CardDirsTest : public CardImageTest {
 protected:
  void SetUp() override {
    CardImageTest::SetUp();
    FormatImage();
  }
  // The clusters of the root's chain.
  std::vector<int> RootChain() {
    std::vector<int> chain;
    for (int c = 0; c != MC_CHAIN_END; c = McFatNext(c)) chain.push_back(c);
    return chain;
  }
  uint32_t RootCount() { return Length(Cluster(0).data()); }
  void AddFile(CardDirEntry* parent, const char* name, size_t size, BYTE fill = 0x11) {
    std::vector<BYTE> data(size, fill);
    ASSERT_EQ(McAddFile(parent, name, data.data(), static_cast<uint32_t>(size)), 0) << name;
  }
  std::vector<std::string> Listing(const char* save) {
    std::vector<CardDirEntry> entries;
    EXPECT_EQ(McListEntries(save, &entries), 0);
    std::vector<std::string> names;
    for (const CardDirEntry& e : entries) names.emplace_back(e.name);
    return names;
  }
};

TEST_F(CardDirsTest, NewDirectoriesGoAfterTheLastEntryOfTheRoot) {
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(McCreateDir(name), 0);
  ASSERT_EQ(RootCount(), 5u);

  // Five entries: the sixth goes to the second half of the third cluster.
  ASSERT_EQ(McCreateDir("D"), 0);
  EXPECT_EQ(RootCount(), 6u);
  std::vector<int> chain = RootChain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(Name(Cluster(chain[2]).data() + 512), "D");

  // Six entries: a fourth cluster is linked and the entry takes its first half.
  ASSERT_EQ(McCreateDir("E"), 0);
  EXPECT_EQ(RootCount(), 7u);
  chain = RootChain();
  ASSERT_EQ(chain.size(), 4u);
  std::vector<BYTE> c = Cluster(chain[3]);
  EXPECT_EQ(Name(c.data()), "E");
  EXPECT_EQ(McEntryModeSwapped(c.data()), 0x2784u);
  EXPECT_EQ(Length(c.data()), 2u);
  // The new directory's own cluster: "." knowing its root index, and "..".
  std::vector<BYTE> d = Cluster(McEntryCluster(c.data()));
  EXPECT_EQ(Name(d.data()), ".");
  EXPECT_EQ(d[0x14], 6);
  EXPECT_EQ(Name(d.data() + 512), "..");
  EXPECT_EQ(McEntryModeSwapped(d.data() + 512), 0x2784u);
  EXPECT_EQ(Listing(nullptr), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST_F(CardDirsTest, DeletedRootEntryIsReused) {
  for (const char* name : {"A", "B", "C", "D"}) ASSERT_EQ(McCreateDir(name), 0);
  CardDirEntry b = Lookup("B");
  ASSERT_EQ(McRemoveDir(&b), 0);
  EXPECT_EQ(Listing(nullptr), (std::vector<std::string>{"A", "C", "D"}));

  testing::internal::CaptureStdout();
  ASSERT_EQ(McCreateDir("F"), 0);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("FOUND A DELETED FILE (1)\n"), std::string::npos) << trace;
  EXPECT_EQ(RootCount(), 6u);
  std::vector<BYTE> second = Cluster(RootChain()[1]);
  EXPECT_EQ(Name(second.data() + 512), "F");
  EXPECT_EQ(Cluster(McEntryCluster(second.data() + 512))[0x14], 3);
}

TEST_F(CardDirsTest, FilesAreAddedListedAndStamped) {
  McSetClock(8, 30, 15, 2, 3, 2004);
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  EXPECT_EQ(save.mode, 0x2784u);
  EXPECT_EQ(save.created.hour, 8);
  EXPECT_EQ(save.created.second, 15);
  EXPECT_EQ(save.created.year, 2004);

  // 1500 bytes take two clusters, the second padded with 0xFF.
  AddFile(&save, "one", 1500, 0x42);
  CardDirEntry one = Lookup("SAVE", "one");
  EXPECT_EQ(one.mode, 0x1784u);
  EXPECT_EQ(one.length, 1500u);
  int count = 0;
  ASSERT_EQ(McCheckChain(static_cast<int>(one.firstCluster), &count, nullptr), 0);
  EXPECT_EQ(count, 2);
  std::vector<BYTE> tail = Cluster(McFatNext(static_cast<int>(one.firstCluster)));
  EXPECT_EQ(std::vector<BYTE>(tail.begin(), tail.begin() + 476), std::vector<BYTE>(476, 0x42));
  EXPECT_EQ(std::vector<BYTE>(tail.begin() + 476, tail.end()), std::vector<BYTE>(548, 0xFF));

  // A directory of length 3: the next file takes the second half of its second cluster.
  save = Lookup("SAVE");
  ASSERT_EQ(save.length, 3u);
  AddFile(&save, "two", 10);
  EXPECT_EQ(save.length, 4u);
  EXPECT_EQ(Lookup("SAVE").length, 4u);
  std::vector<BYTE> second = Cluster(McFatNext(static_cast<int>(save.firstCluster)));
  EXPECT_EQ(Name(second.data()), "one");
  EXPECT_EQ(Name(second.data() + 512), "two");

  std::vector<BYTE> data;
  ASSERT_EQ(McReadFileData(Lookup("SAVE", "one"), &data), 0);
  EXPECT_EQ(data, std::vector<BYTE>(1500, 0x42));
}

TEST_F(CardDirsTest, ListingSkipsDeletedEntries) {
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  for (const char* name : {"f2", "f3", "f4", "f5"}) AddFile(&save, name, 100);
  CardDirEntry f4 = Lookup("SAVE", "f4");
  ASSERT_EQ(McDeleteFile(&f4), 0);

  CardDirEntry e{};
  ASSERT_EQ(McFindFirst("SAVE", &e), 1);
  EXPECT_STREQ(e.name, "f2");
  ASSERT_EQ(McFindNext(&e), 1);
  EXPECT_STREQ(e.name, "f3");
  ASSERT_EQ(McFindNext(&e), 1);
  EXPECT_STREQ(e.name, "f5");
  EXPECT_EQ(McFindNext(&e), 0);
  EXPECT_STREQ(e.name, "f5") << "the record keeps the last entry";

  // A deleted file's place goes to the next file added.
  AddFile(&save, "new", 100);
  EXPECT_EQ(Lookup("SAVE").length, 6u);
  EXPECT_EQ(Listing("SAVE"), (std::vector<std::string>{"f2", "f3", "new", "f5"}));

  EXPECT_EQ(McFindFirst("NOPE", &e), -1);
  ASSERT_EQ(McCreateDir("EMPTY"), 0);
  EXPECT_EQ(McFindFirst("EMPTY", &e), -2);
}

TEST_F(CardDirsTest, RemovingASaveFreesEveryChain) {
  int freeBefore = McCountFreeClusters();
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  AddFile(&save, "a", 5000);
  AddFile(&save, "b", 0);
  save = Lookup("SAVE");
  ASSERT_EQ(McRemoveDir(&save), 0);
  // The root keeps the cluster it grew by.
  EXPECT_EQ(McCountFreeClusters(), freeBefore - 1);
  EXPECT_EQ(Listing(nullptr), std::vector<std::string>{});
  CardDirEntry e{};
  EXPECT_EQ(McFindFirst(nullptr, &e), -2);
}

// The copy of a parent's entry that the host keeps is sent again with every file of a
// save; each file must still get a place of its own.
TEST_F(CardDirsTest, StaleParentRecordDoesNotOverwriteTheFileBefore) {
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  const CardDirEntry parent = Lookup("SAVE");
  for (const char* name : {"a", "b", "c"}) {
    CardDirEntry copy = parent;
    AddFile(&copy, name, 300);
  }
  EXPECT_EQ(Listing("SAVE"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Lookup("SAVE").length, 5u);
}

TEST_F(CardDirsTest, RecordsThatDoNotMatchTheCardChangeNothing) {
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  AddFile(&save, "file", 10);
  CardDirEntry file = Lookup("SAVE", "file");
  std::vector<BYTE> before = ImageBytes();

  CardDirEntry wrongKind = save;
  wrongKind.mode = 0x1784;  // claims to be a file
  CardDirEntry stale = file;
  stale.firstCluster += 1;
  CardDirEntry notADir = file;
  notADir.mode = 0x2784;
  EXPECT_EQ(McDeleteFile(&wrongKind), -2);
  EXPECT_EQ(McDeleteFile(&stale), -2);
  EXPECT_EQ(McRemoveDir(&notADir), -1);
  EXPECT_EQ(McRemoveDir(&file), -1);
  EXPECT_EQ(McAddFile(&file, "x", nullptr, 0), -1);
  EXPECT_EQ(McAddFile(&notADir, "x", nullptr, 0), -1);
  EXPECT_EQ(ImageBytes(), before);
}

TEST_F(CardDirsTest, NoRoomLeavesFatAndDirectoriesAsTheyWere) {
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  int free = McCountFreeClusters();
  // Leave exactly 3 free clusters.
  for (int n = 1, left = free; left > 3; ++n)
    if (!(Fat(n) & 0x80000000u)) {
      SetFatNoFlush(n);
      --left;
    }
  McFlush();
  std::vector<BYTE> before = ImageBytes();

  std::vector<BYTE> big(4 * 1024, 1);
  EXPECT_EQ(McAddFile(&save, "big", big.data(), 4 * 1024), -3);
  EXPECT_EQ(save.length, 2u);
  EXPECT_EQ(ImageBytes(), before);

  // Length 2 is even: the file needs a directory cluster too, so 3 KB do not fit.
  EXPECT_EQ(McAddFile(&save, "three", big.data(), 3 * 1024), -3);
  EXPECT_EQ(ImageBytes(), before);

  AddFile(&save, "two", 2 * 1024);  // 2 data clusters and 1 directory cluster
  EXPECT_EQ(McCountFreeClusters(), 0);
  before = ImageBytes();
  EXPECT_EQ(McCreateDir("MORE"), -3);
  EXPECT_EQ(ImageBytes(), before);
}

TEST_F(CardDirsTest, DamagedDirectoriesFailWithoutHangingOrChanging) {
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  AddFile(&save, "a", 100);
  AddFile(&save, "b", 3000);
  save = Lookup("SAVE");
  CardDirEntry b = Lookup("SAVE", "b");
  int dirSecond = McFatNext(static_cast<int>(save.firstCluster));

  // A file chain that loops back on itself.
  SetFat(McFatNext(static_cast<int>(b.firstCluster)), 0x80000000u | b.firstCluster);
  std::vector<BYTE> before = ImageBytes();
  EXPECT_EQ(McDeleteFile(&b), -4);
  EXPECT_EQ(McRemoveDir(&save), -4);
  std::vector<BYTE> data;
  EXPECT_EQ(McReadFileData(b, &data), -1);
  EXPECT_EQ(ImageBytes(), before);

  // A directory chain that loops, and one that leaves the card.
  for (uint32_t entry : {0x80000000u | save.firstCluster, 0x80000000u | 0x9000u}) {
    SetFat(dirSecond, entry);
    before = ImageBytes();
    CardDirEntry e{};
    EXPECT_EQ(McFindFirst("SAVE", &e), -2);
    EXPECT_EQ(McAddFile(&save, "c", nullptr, 0), -4);
    EXPECT_EQ(McRemoveDir(&save), -4);
    EXPECT_EQ(ImageBytes(), before);
  }

  // A root whose count promises more entries than its chain holds.
  std::vector<BYTE> root = Cluster(0);
  McSetEntryLength(root.data(), 500);
  PutCluster(0, root);
  CardDirEntry e{};
  EXPECT_EQ(McFindFirst(nullptr, &e), -2);
  EXPECT_EQ(McCreateDir("X"), -4);
}

}  // namespace
