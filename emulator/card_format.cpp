// Formatting: a standard 8 MB card that other tools read as well.
#include <cstring>

#include "emulator/emulator.h"

namespace {

constexpr int kClustersPerCard = 8192;
constexpr int kIndirectFatCluster = 8;
constexpr int kFirstFatCluster = 9;
constexpr int kFatClusters = 32;
constexpr int kFirstAllocatable = 41;
constexpr uint32_t kAllocatable = 8135;
constexpr int kClustersPerEraseBlock = 8;
constexpr int kErasedBlock = 1022;  // backup block, left erased

void Put16(BYTE* p, uint16_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

void Put32(BYTE* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}

void Superblock(BYTE* p) {
  std::memcpy(p, "Sony PS2 Memory Card Format ", 28);
  std::memcpy(p + 0x1C, "1.2.0.0", 7);
  Put16(p + 0x28, 512);     // page length
  Put16(p + 0x2A, 2);       // pages per cluster
  Put16(p + 0x2C, 16);      // pages per erase block
  Put16(p + 0x2E, 0xFF00);
  Put32(p + 0x30, kClustersPerCard);
  Put32(p + 0x34, kFirstAllocatable);
  Put32(p + 0x38, kAllocatable);
  Put32(p + 0x3C, 0);       // root cluster
  Put32(p + 0x40, 1023);    // backup blocks
  Put32(p + 0x44, 1022);
  Put32(p + 0x50, kIndirectFatCluster);
  for (int i = 0; i < 32; ++i) Put32(p + 0xD0 + 4 * i, 0xFFFFFFFF);  // no bad blocks
  p[0x150] = 2;     // card type
  p[0x151] = 0x2B;  // flags
}

void IndirectFat(BYTE* p) {
  for (int i = 0; i < 256; ++i)
    Put32(p + 4 * i, i < kFatClusters ? static_cast<uint32_t>(kFirstFatCluster + i) : 0xFFFFFFFF);
}

// FAT cluster k: the root's one cluster ends its chain, the rest of the allocatable
// clusters are free, and the clusters past them are never handed out.
void FatCluster(BYTE* p, int k) {
  for (int i = 0; i < 256; ++i) {
    uint32_t n = static_cast<uint32_t>(k * 256 + i);
    Put32(p + 4 * i, n == 0 || n >= kAllocatable ? 0xFFFFFFFF : 0x7FFFFFFF);
  }
}

void RootDirectory(BYTE* p) {
  for (int half = 0; half < 2; ++half) {
    BYTE* e = p + half * MC_ENTRY_SIZE;
    McSetEntryMode(e, half ? 0x26A4 : MC_XMODE_NEW_DIR);  // ".." is 0xA426 on the card
    McSetEntryLength(e, half ? 0 : 2);
    McSetEntryName(e, half ? ".." : ".");
    McSetEntryCreated(e, McClock.hour, McClock.minute, McClock.second, McClock.day, McClock.month, McClock.year);
    McSetEntryModified(e, McClock.hour, McClock.minute, McClock.second, McClock.day, McClock.month, McClock.year);
  }
}

}  // namespace

int McFormat() {
  if (!g_cardImage) return -1;
  McDropFatCache();
  BYTE cluster[CARD_CLUSTER_SIZE];
  BYTE erased[CARD_PAGE_SIZE];
  std::memset(erased, 0xFF, sizeof erased);
  for (int c = 0; c < kClustersPerCard; ++c) {
    if (c / kClustersPerEraseBlock == kErasedBlock) {
      std::fseek(g_cardImage, static_cast<long>(c) * CARD_PAGES_PER_CLUSTER * CARD_PAGE_SIZE, SEEK_SET);
      for (int page = 0; page < CARD_PAGES_PER_CLUSTER; ++page) std::fwrite(erased, 1, sizeof erased, g_cardImage);
      continue;
    }
    std::memset(cluster, 0, sizeof cluster);
    if (c == 0)
      Superblock(cluster);
    else if (c == kIndirectFatCluster)
      IndirectFat(cluster);
    else if (c >= kFirstFatCluster && c < kFirstFatCluster + kFatClusters)
      FatCluster(cluster, c - kFirstFatCluster);
    else if (c == kFirstAllocatable)
      RootDirectory(cluster);
    CardImageWriteCluster(c * CARD_PAGES_PER_CLUSTER, cluster);
  }
  return std::fflush(g_cardImage) == 0 && !std::ferror(g_cardImage) ? 0 : -1;
}
