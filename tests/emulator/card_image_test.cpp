/*
 * Checks the card image's lowest layer: the ECC that fills each page's 16-byte spare, writing a
 * cluster as two 528-byte pages of the image file, and reading FAT entries and clusters straight
 * from an image copied into g_cardImageBuf.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/emulator.h"
#include "emulator_test_util.h"

namespace {

// Pads with zeros to 128 bytes, so {'a','b','c'} stands for abc followed by 125 zero bytes.
std::vector<BYTE> Ecc(const std::vector<BYTE>& chunk) {
  std::vector<BYTE> c = chunk;
  c.resize(128, 0);
  BYTE out[3];
  CardEccChunk(c.data(), out);
  return {out[0], out[1], out[2]};
}

TEST(CardEcc, ParityTableEntries) {
  EXPECT_EQ(CardEccParityTable[0x00], 0x00);
  EXPECT_EQ(CardEccParityTable[0x01], 0x87);
  EXPECT_EQ(CardEccParityTable[0x02], 0x96);
  EXPECT_EQ(CardEccParityTable[0x03], 0x11);
  EXPECT_EQ(CardEccParityTable[0x10], 0xC3);
  EXPECT_EQ(CardEccParityTable[0xFF], 0x00);
}

TEST(CardEcc, WorkedChunks) {
  std::vector<BYTE> one(128, 0), five(128, 0);
  one[0] = 0x01;
  five[5] = 0x01;
  struct Case {
    std::vector<BYTE> chunk;
    std::vector<BYTE> ecc;
  } cases[] = {
      {std::vector<BYTE>(128, 0x00), {0x77, 0x7F, 0x7F}},
      {std::vector<BYTE>(128, 0xFF), {0x77, 0x7F, 0x7F}},
      {one, {0x70, 0x00, 0x7F}},
      {five, {0x70, 0x05, 0x7A}},
      {{'a', 'b', 'c'}, {0x44, 0x7E, 0x7E}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ecc(c.chunk), c.ecc);

  // A zero page gives four copies of the zero chunk's three bytes, then four zero bytes.
  BYTE page[512] = {}, spare[16];
  CardEccPage(page, spare);
  const BYTE expected[16] = {0x77, 0x7F, 0x7F, 0x77, 0x7F, 0x7F, 0x77, 0x7F, 0x7F, 0x77, 0x7F, 0x7F, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(spare, expected, 16), 0);
}

TEST_F(CardImageTest, ClusterWrittenAndReadBack) {
  OpenBlankImage(40 * 528);
  BYTE data[1024], back[1024] = {};
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
  // The first argument is a page index: 5 writes pages 5 and 6, each 512 data bytes followed by
  // its spare.
  EXPECT_EQ(CardImageWriteCluster(5, data), 1);
  EXPECT_EQ(CardImageReadCluster(5, back), 1);
  EXPECT_EQ(std::memcmp(data, back, 1024), 0);

  std::vector<BYTE> file = ImageBytes();
  BYTE spare[16];
  for (int page = 0; page < 2; ++page) {
    const BYTE* at = file.data() + (5 + page) * 528;
    EXPECT_EQ(std::memcmp(at, data + page * 512, 512), 0);
    CardEccPage(data + page * 512, spare);
    EXPECT_EQ(std::memcmp(at + 512, spare, 16), 0);
  }
  EXPECT_EQ(file[4 * 528], 0) << "page before untouched";
  EXPECT_EQ(file[7 * 528], 0) << "page after untouched";

  // Page 0 is the superblock cluster: its data sit at bytes 0-511 and 528-1039.
  CardImageWriteCluster(0, data);
  file = ImageBytes();
  EXPECT_EQ(std::memcmp(file.data(), data, 512), 0);
  EXPECT_EQ(std::memcmp(file.data() + 528, data + 512, 512), 0);
}

TEST_F(CardImageTest, InMemoryReaderFindsFatEntriesPastTheFirstPage) {
  FormatImage();
  std::vector<BYTE> raw = ImageBytes();
  g_cardImageBuf = static_cast<BYTE*>(std::malloc(raw.size()));
  std::memcpy(g_cardImageBuf, raw.data(), raw.size());
  g_cardImageBufSize = raw.size();
  SetImageLayout();
  // 9504 = 18 * 528 and 43296 = 82 * 528.
  EXPECT_EQ(g_imageFatStart, 9504);
  EXPECT_EQ(g_imageDataStart, 43296);

  // Entry 128 is the first of the FAT's second page; spares are skipped.
  g_cardImageBuf[9504 + 528] = 0x34;
  g_cardImageBuf[9504 + 528 + 1] = 0x12;
  // With 4-byte entries, 128 fill one page's 512 data bytes. Only the low 16 bits come back:
  // 0x1234 from a free entry whose low bytes were replaced.
  EXPECT_EQ(ReadImageCluster(128, nullptr), 0x1234);
  EXPECT_EQ(ReadImageCluster(0, nullptr), 0xFFFF);
  BYTE root[1024];
  EXPECT_EQ(ReadImageCluster(0, root), 0xFFFF);
  EXPECT_STREQ(reinterpret_cast<char*>(root + 0x40), ".");
  // A cluster outside the image is not read.
  std::memset(root, 0xAB, sizeof root);
  // A cluster outside the image is not read, and its entry reads as 0xFFFF.
  ReadImageCluster(100000, root);
  EXPECT_EQ(root[0], 0xAB);
  EXPECT_EQ(ReadImageCluster(5000000, nullptr), 0xFFFF);
}

}  // namespace
