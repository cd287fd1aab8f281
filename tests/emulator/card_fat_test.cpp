/*
 * Tests the FAT layer against an image file opened by the CardImageTest fixture: the superblock
 * read into card size and page offsets, the layout FormatImage writes, chain allocation and
 * freeing, the FAT cache, chain data, and damaged chains. Most tests format first, so the FAT
 * starts at page 18 and cluster 0 holds the root. FAT edits made with SetFatNoFlush or
 * McStoreFatCluster reach the image only on McFlush, so tests flush before comparing ImageBytes.
 */
#include <gtest/gtest.h>

#include "emulator_test_util.h"

namespace {

using CardFatTest = CardImageTest;

// Each case writes a superblock with the "Sony" tag, the allocatable count at 0x38 and single
// bytes at 0x50 and 0xD0. The byte at 0x50 picks the FAT page: 8 gives 18 and 16 gives 34. The
// count and the 0xD0 byte pick the size and data page: 8135 with 0xFF gives 8 MB and page 82.
TEST_F(CardFatTest, SuperblockGivesSizeAndLayout) {
  struct Case {
    uint32_t allocatable;
    BYTE fatByte, dataByte;
    int cardMB, fatPage, dataPage;
  } cases[] = {
      {8135, 8, 0xFF, 8, 18, 82},
      {0x3F00, 8, 1, 16, 18, 98},
      {8135, 16, 0xFF, 8, 34, 82},
      {0x7F00, 16, 1, 32, 34, 98},
  };
  for (const Case& c : cases) {
    OpenBlankImage(2 * 528);
    BYTE sb[1024] = {};
    std::memcpy(sb, "Sony", 4);
    std::memcpy(sb + 0x38, &c.allocatable, 4);
    sb[0x50] = c.fatByte;
    sb[0xD0] = c.dataByte;
    CardImageWriteCluster(0, sb);
    McReadLayout(0);
    EXPECT_TRUE(McIsFormatted(0));
    EXPECT_EQ(g_mcCardMB, c.cardMB);
    EXPECT_EQ(g_mcFatStart / 528, c.fatPage);
    EXPECT_EQ(g_mcDataStart / 528, c.dataPage);
    McCloseImage();
  }

  // Any other size leaves the card size as it was; a page 0 without "Sony" is unformatted.
  OpenBlankImage(2 * 528);
  McReadLayout(0);
  // 32 is left over from the last case, because a zeroed superblock matches no size.
  EXPECT_EQ(g_mcCardMB, 32);
  EXPECT_FALSE(McIsFormatted(0));
}

TEST_F(CardFatTest, FormattedCardLayout) {
  FormatImage();
  std::vector<BYTE> img = ImageBytes();
  ASSERT_EQ(img.size(), 8192u * 2 * 528);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data()), 28), "Sony PS2 Memory Card Format ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data()) + 0x1C, 12), std::string("1.2.0.0\0\0\0\0\0", 12));
  auto u16 = [&](size_t at) { return img[at] | img[at + 1] << 8; };
  auto u32 = [&](size_t at) { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  EXPECT_EQ(u16(0x28), 512);
  EXPECT_EQ(u16(0x2A), 2);
  EXPECT_EQ(u16(0x2C), 16);
  EXPECT_EQ(u16(0x2E), 0xFF00);
  EXPECT_EQ(u32(0x30), 8192u);
  EXPECT_EQ(u32(0x34), 41u);
  EXPECT_EQ(u32(0x38), 8135u);
  EXPECT_EQ(u32(0x3C), 0u);
  EXPECT_EQ(u32(0x40), 1023u);
  EXPECT_EQ(u32(0x44), 1022u);
  EXPECT_EQ(u32(0x50), 8u);
  EXPECT_EQ(u32(0x54), 0u);
  EXPECT_EQ(u32(0xD0), 0xFFFFFFFFu);
  EXPECT_EQ(u32(0x14C), 0xFFFFFFFFu);
  EXPECT_EQ(img[0x150], 2);
  EXPECT_EQ(img[0x151], 0x2B);
  // Indirect FAT cluster 8 (page 16) lists FAT clusters 9 to 40.
  EXPECT_EQ(u32(16 * 528), 9u);
  EXPECT_EQ(u32(16 * 528 + 31 * 4), 40u);
  EXPECT_EQ(u32(16 * 528 + 32 * 4), 0xFFFFFFFFu);
  // Erase block 1022 is erased, spares included; its neighbours are zero pages with ECC.
  for (size_t at = 1022 * 16 * 528; at < 1023 * 16 * 528; ++at) ASSERT_EQ(img[at], 0xFF) << at;
  // Byte 512 of a page starts its spare; 0x77 is the first ECC byte of an all-zero chunk.
  EXPECT_EQ(img[1023 * 16 * 528 + 512], 0x77);

  EXPECT_EQ(g_mcAllocClusters, 8135);
  // Bit 31 marks a cluster in use: the root is a one-cluster chain, free entries read 0x7FFFFFFF,
  // and entries past the 8135 allocatable clusters stay 0xFFFFFFFF.
  EXPECT_EQ(Fat(0), 0xFFFFFFFFu);
  EXPECT_EQ(Fat(1), 0x7FFFFFFFu);
  EXPECT_EQ(Fat(8134), 0x7FFFFFFFu);
  EXPECT_EQ(Fat(8135), 0xFFFFFFFFu);
  // Clusters 1 to 8134 are free: 8134 * 1024 = 8329216.
  EXPECT_EQ(McCountFreeClusters() * 1024, 8329216);
  std::vector<BYTE> root = Cluster(0);
  EXPECT_EQ(Name(root.data()), ".");
  EXPECT_EQ(McEntryModeSwapped(root.data()), 0x2784u);
  EXPECT_EQ(Length(root.data()), 2u);
  EXPECT_EQ(Name(root.data() + 512), "..");
  EXPECT_EQ(McEntryModeSwapped(root.data() + 512), 0x26A4u);
  EXPECT_EQ(Length(root.data() + 512), 0u);
}

TEST_F(CardFatTest, ChainAllocationAndFreeing) {
  FormatImage();
  struct Case {
    unsigned size;
    int clusters;
  } cases[] = {{1024, 1}, {1025, 2}, {0, 1}, {3 * 1024, 3}};
  // Sizes round up to 1024-byte clusters, and 0 still takes one, so 1025 bytes give 2.
  for (const Case& c : cases) {
    int first = McAllocChain(c.size);
    ASSERT_GT(first, 0) << c.size;
    int count = 0, last = 0;
    ASSERT_EQ(McCheckChain(first, &count, &last), 0);
    EXPECT_EQ(count, c.clusters) << c.size;
    EXPECT_EQ(Fat(last), 0xFFFFFFFFu);
    // Only the three-cluster chain is freed; the earlier chains stay allocated.
    if (c.clusters == 3) {
      int second = McFatNext(first);
      EXPECT_EQ(Fat(first), 0x80000000u | second);
      // Freeing clears bit 31 only.
      EXPECT_EQ(McFreeChain(first), 3);
      EXPECT_EQ(Fat(first), static_cast<uint32_t>(second));
      EXPECT_EQ(Fat(last), 0x7FFFFFFFu);
    }
  }

  // The search goes on in the next FAT cluster at index 0.
  EXPECT_EQ(McFindFreeCluster(255), 256);
  // It covers every allocatable cluster, not only the first 2048.
  for (int n = 1; n < 8134; ++n) SetFatNoFlush(n);
  McFlush();
  // Only 8134, the last allocatable cluster, is still free.
  EXPECT_EQ(McFindFreeCluster(0), 8134);
  EXPECT_EQ(McAllocChain(1), 8134);
  EXPECT_EQ(McFindFreeCluster(0), -1);
  EXPECT_EQ(McAllocChain(1), -1);
}

// Clusters 8130 to 8134 are free. Six are needed, so the call fails, and the flushed image is
// unchanged: no partial chain stayed in the cache.
TEST_F(CardFatTest, ChainThatDoesNotFitChangesNothing) {
  FormatImage();
  for (int n = 1; n < 8130; ++n) SetFatNoFlush(n);  // 5 free clusters left
  McFlush();
  std::vector<BYTE> before = ImageBytes();
  EXPECT_EQ(McAllocChain(6 * 1024), -1);
  McFlush();
  EXPECT_EQ(ImageBytes(), before);
  EXPECT_GT(McAllocChain(5 * 1024), 0);
}

// Storing only updates the cached slot and sets its flag. The image keeps its old 0xFF, the low
// byte of a free entry, until McFlush writes each flagged slot and frees the cache.
TEST_F(CardFatTest, FlushWritesCachedSlotsBackWithSpares) {
  FormatImage();
  BYTE slot0[1024], slot9[1024];
  McLoadFatCluster(0, slot0);
  McLoadFatCluster(9, slot9);
  slot0[100] = 0x5A;
  slot9[1000] = 0xA5;
  McStoreFatCluster(0, slot0);
  McStoreFatCluster(9, slot9);
  EXPECT_EQ(g_mcFatCacheFlags[0], 1);
  EXPECT_EQ(g_mcFatCacheFlags[9], 1);
  EXPECT_EQ(ImageBytes()[18 * 528 + 100], 0xFF) << "nothing written before the flush";

  testing::internal::CaptureStdout();
  McFlush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Flushing cache\nCache flushed\nFlush mc2 cache...OK");
  EXPECT_EQ(g_mcFatCache, nullptr);

  std::vector<BYTE> img = ImageBytes();
  for (auto [k, slot] : {std::pair{0, slot0}, std::pair{9, slot9}}) {
    // Slot k sits at page 18 + 2k, so slot 9 is at pages 36 and 37.
    size_t page = 18 + 2 * static_cast<size_t>(k);
    BYTE spare[16];
    for (int half = 0; half < 2; ++half) {
      const BYTE* at = img.data() + (page + half) * 528;
      EXPECT_EQ(std::memcmp(at, slot + half * 512, 512), 0) << k;
      CardEccPage(slot + half * 512, spare);
      EXPECT_EQ(std::memcmp(at + 512, spare, 16), 0) << k;
    }
  }
}

// Three clusters are allocated. Writing 1500 bytes fills the first and 476 bytes of the second
// (1500 - 1024).
TEST_F(CardFatTest, WritesPadTheLastClusterAndStayInTheChain) {
  FormatImage();
  int first = McAllocChain(3000);
  std::vector<BYTE> data(1500, 0x42);
  McWriteChain(first, data.data(), 1500);
  std::vector<BYTE> c2 = Cluster(McFatNext(first)), c3 = Cluster(McFatNext(McFatNext(first)));
  EXPECT_EQ(c2[475], 0x42);
  EXPECT_EQ(c2[476], 0xFF);
  EXPECT_EQ(c3, std::vector<BYTE>(1024, 0xFF)) << "a cluster beyond the data is all 0xFF";

  std::vector<BYTE> back(1500);
  EXPECT_EQ(McReadChainBounded(first, back.data(), 1500), 0);
  EXPECT_EQ(back, data);
  int next = 0;
  EXPECT_EQ(McReadChainPart(first, back.data(), 1024, &next), 0);
  EXPECT_EQ(next, McFatNext(first));
}

// Each case rewrites the third link: back to the first, to 8140 past the allocatable clusters, or
// to 9000. The check and both reads return -1 rather than follow it.
TEST_F(CardFatTest, DamagedChainsAreCaughtWithoutLeavingTheCard) {
  FormatImage();
  int first = McAllocChain(3 * 1024);
  int second = McFatNext(first), third = McFatNext(second);
  std::vector<BYTE> buf(8 * 1024);
  struct Case {
    const char* what;
    uint32_t thirdEntry;
  } cases[] = {
      {"loop", 0x80000000u | static_cast<uint32_t>(first)},
      {"leaves the allocatable clusters", 0x80000000u | 8140},
      {"beyond the FAT", 0x80000000u | 9000},
  };
  for (const Case& c : cases) {
    SetFat(third, c.thirdEntry);
    EXPECT_EQ(McCheckChain(first, nullptr, nullptr), -1) << c.what;
    EXPECT_EQ(McReadChain(first, buf.data(), static_cast<int>(buf.size())), -1) << c.what;
    EXPECT_EQ(McReadChainBounded(first, buf.data(), 8 * 1024), -1) << c.what;
  }
  // A start outside the FAT is refused, and McFatNext reports it as the chain's end.
  EXPECT_EQ(McCheckChain(9000, nullptr, nullptr), -1);
  EXPECT_EQ(McChainNext(9000), -1);
  EXPECT_EQ(McFatNext(9000), MC_CHAIN_END);
}

}  // namespace
