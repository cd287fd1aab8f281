// Card file system, lower half: the superblock, the FAT with its write-back
// cache, cluster chains and the data clusters they link.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulator/emulator.h"

int g_mcFatStart = 0;
int g_mcDataStart = 0;
int g_mcCardMB = 0;
int g_mcAllocClusters = 0;
// Shared scratch cluster: McIsFormatted, McReadLayout, FatEntry, ChangeFatEntry and
// McFindFreeCluster all load into it, so its contents only last until the next of these calls.
BYTE g_mcClusterBuf[CARD_CLUSTER_SIZE];
BYTE* g_mcFatCache = nullptr;
// One byte per FAT cluster: nonzero means the cache slot holds that cluster, whether it was only
// read or has been changed, and McFlush writes back every such slot.
BYTE g_mcFatCacheFlags[MC_FAT_SLOTS];
int g_mcWriteError = 0;

namespace {

// An entry with this bit set is taken; freeing clears only this bit, so the low 16 bits still name
// the next cluster.
constexpr uint32_t kFatInUse = 0x80000000u;

uint32_t LoadU32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void StoreU32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

int FatPage(int k) { return g_mcFatStart / CARD_PAGE_SIZE + CARD_PAGES_PER_CLUSTER * k; }
int DataPage(uint32_t n) { return g_mcDataStart / CARD_PAGE_SIZE + CARD_PAGES_PER_CLUSTER * static_cast<int>(n); }
bool InFat(int n) { return n >= 0 && n < MC_FAT_ENTRIES; }
bool Allocatable(int n) { return n >= 0 && n < g_mcAllocClusters; }

// Entry n of the FAT, through the cache, left in g_mcClusterBuf.
uint32_t FatEntry(int n) {
  // Each FAT cluster holds 256 four-byte entries: for n = 300 this is FAT cluster 1, bytes 176 to
  // 179.
  McLoadFatCluster(n / 256, g_mcClusterBuf);
  return LoadU32(g_mcClusterBuf + (n % 256) * 4);
}

void ChangeFatEntry(int n, uint32_t value) {
  // Entries outside the FAT are ignored rather than written.
  if (!InFat(n)) return;
  McLoadFatCluster(n / 256, g_mcClusterBuf);
  StoreU32(g_mcClusterBuf + (n % 256) * 4, value);
  McStoreFatCluster(n / 256, g_mcClusterBuf);
}

// Free clusters after cluster 0, counting no further than limit.
int CountFree(int limit) {
  int found = 0;
  // The search starts after cluster 0, so cluster 0 is never counted, and it stops once limit
  // clusters are found.
  for (int c = McFindFreeCluster(0); c != -1 && found < limit; c = McFindFreeCluster(c)) ++found;
  return found;
}

}  // namespace

bool McIsFormatted(int unit) {
  CardAccessBegin(unit);
  CardImageReadCluster(0, g_mcClusterBuf);
  // Formatted means the superblock begins with these four bytes.
  return std::memcmp(g_mcClusterBuf, "Sony", 4) == 0;
}

void McReadLayout(int unit) {
  CardAccessBegin(unit);
  CardImageReadCluster(0, g_mcClusterBuf);
  uint32_t allocatable = LoadU32(g_mcClusterBuf + 0x38);
  // The allocatable count divided by 256 picks the size: 8135 >> 8 = 31 gives 8 MB; any other
  // value leaves g_mcCardMB unchanged.
  switch (static_cast<int32_t>(allocatable) >> 8) {
    case 31: g_mcCardMB = 8; break;
    case 63: g_mcCardMB = 16; break;
    case 127: g_mcCardMB = 32; break;
    default: break;
  }
  // One superblock byte selects each of two fixed byte offsets, one for the FAT and one for the
  // data area.
  g_mcFatStart = g_mcClusterBuf[0x50] == 8 ? 9504 : 17952;
  g_mcDataStart = g_mcClusterBuf[0xD0] == 1 ? 51744 : 43296;

  // Keep every cluster that a chain may name inside the FAT, before the data area
  // (for its FAT cluster) and inside the card's pages (for its data).
  int fatPage = g_mcFatStart / CARD_PAGE_SIZE, dataPage = g_mcDataStart / CARD_PAGE_SIZE;
  int64_t limit = std::min<int64_t>(allocatable, MC_FAT_ENTRIES);
  limit = std::min<int64_t>(limit, static_cast<int64_t>(dataPage - fatPage) / CARD_PAGES_PER_CLUSTER * 256);
  limit = std::min<int64_t>(limit, (static_cast<int64_t>(g_mcCardMB) * 2048 - dataPage) / CARD_PAGES_PER_CLUSTER);
  // The count is capped three ways and clamped at 0, so an unknown card size leaves no cluster
  // allocatable.
  g_mcAllocClusters = static_cast<int>(std::max<int64_t>(limit, 0));
}

void McLoadFatCluster(int k, BYTE buffer[CARD_CLUSTER_SIZE]) {
  // A FAT cluster outside the cache reads as all ones, so every entry looks taken and ends its
  // chain.
  if (k < 0 || k >= MC_FAT_SLOTS) {
    std::memset(buffer, 0xFF, CARD_CLUSTER_SIZE);
    return;
  }
  // The cache is created on first use, with every flag cleared.
  if (!g_mcFatCache) {
    g_mcFatCache = static_cast<BYTE*>(std::calloc(MC_FAT_SLOTS, CARD_CLUSTER_SIZE));
    std::memset(g_mcFatCacheFlags, 0, sizeof g_mcFatCacheFlags);
  }
  BYTE* slot = g_mcFatCache + k * CARD_CLUSTER_SIZE;
  if (g_mcFatCacheFlags[k]) {
    std::memcpy(buffer, slot, CARD_CLUSTER_SIZE);
    return;
  }
  CardImageReadCluster(FatPage(k), buffer);
  std::memcpy(slot, buffer, CARD_CLUSTER_SIZE);
  g_mcFatCacheFlags[k] = 1;
}

void McStoreFatCluster(int k, const BYTE buffer[CARD_CLUSTER_SIZE]) {
  // With a cache the change stays in memory until McFlush; without one it goes straight to the
  // image.
  if (k < 0 || k >= MC_FAT_SLOTS) return;
  if (g_mcFatCache) {
    std::memcpy(g_mcFatCache + k * CARD_CLUSTER_SIZE, buffer, CARD_CLUSTER_SIZE);
    g_mcFatCacheFlags[k] = 1;
  } else {
    CardImageWriteCluster(FatPage(k), buffer);
  }
}

int McFlush() {
  std::printf("Flushing cache\n");
  if (g_mcFatCache) {
    for (int k = 0; k < MC_FAT_SLOTS; ++k) {
      if (!g_mcFatCacheFlags[k]) continue;
      CardImageWriteCluster(FatPage(k), g_mcFatCache + k * CARD_CLUSTER_SIZE);
      g_mcFatCacheFlags[k] = 0;
    }
    std::printf("Cache flushed\n");
  }
  McDropFatCache();
  std::printf("Flush mc2 cache...");
  // errno is cleared first so that g_mcWriteError reports only what the commit left.
  errno = 0;
  const int r = CardJournalCommit();
  // Why the PC did not take the write (a full disk, say) is told to the host.
  g_mcWriteError = r == MC_WRITE_FAILED ? errno : 0;
  if (g_cardImage) std::fflush(g_cardImage);
  CardFlushHook();
  std::printf(r == 0 ? "OK" : "FAILED");
  return r;
}

int McDropFatCache() {
  std::free(g_mcFatCache);
  g_mcFatCache = nullptr;
  std::memset(g_mcFatCacheFlags, 0, sizeof g_mcFatCacheFlags);
  return 1;
}

int McFatNext(int n) {
  if (!InFat(n)) return MC_CHAIN_END;
  return static_cast<int>(FatEntry(n) & 0xFFFF);
}

void McSetFatEntry(int n, int next) {
  // A link to 42 is stored as 0x8000002A; a chain end is stored as all ones.
  ChangeFatEntry(n, (next & 0xFFFF) == MC_CHAIN_END ? 0xFFFFFFFFu : (static_cast<uint32_t>(next) & 0xFFFF) | kFatInUse);
}

int McFreeFatEntry(int n) {
  if (InFat(n)) ChangeFatEntry(n, FatEntry(n) & ~kFatInUse);
  return 1;
}

int McFreeChain(int first) {
  int freed = 0;
  // Freeing keeps the link, so McChainNext can still follow it. The count bound ends a chain that
  // loops back on itself.
  for (int c = first; Allocatable(c) && freed < g_mcAllocClusters; c = McChainNext(c)) {
    McFreeFatEntry(c);
    ++freed;
  }
  return freed;
}

int McFindFreeCluster(int n) {
  int loaded = -1;
  // The search is strictly after n, so McFindFreeCluster(0) never returns cluster 0. Each FAT
  // cluster is loaded once per 256 entries, and byte 3 below 0x80 means kFatInUse is clear.
  for (int c = std::max(n + 1, 0); c < g_mcAllocClusters; ++c) {
    if (c / 256 != loaded) {
      loaded = c / 256;
      McLoadFatCluster(loaded, g_mcClusterBuf);
    }
    if (g_mcClusterBuf[(c % 256) * 4 + 3] < 0x80) return c;
  }
  return -1;
}

int McAllocChain(unsigned size) {
  // The size is rounded up to 1k blocks: 2500 bytes gives 3.
  uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(size) + 1023) / 1024);
  std::printf("Make space for %x 1k blocks\n", count);
  int first = McFindFreeCluster(0);
  std::printf("Starting %x -> ", first);
  if (first == -1) return -1;
  // Take the whole chain or nothing: a card that runs out half way keeps its FAT.
  if (!McHasFreeClusters(static_cast<int>(std::min<uint32_t>(std::max<uint32_t>(count, 1), MC_FAT_ENTRIES + 1))))
    return -1;
  int previous = first;
  // Each link is searched after the previous cluster, which McSetFatEntry has just marked taken,
  // so the chain ascends and never repeats a cluster. A size of 0 still takes one cluster.
  for (uint32_t i = 1; i < count; ++i) {
    int next = McFindFreeCluster(previous);
    McSetFatEntry(previous, next);
    previous = next;
  }
  McSetFatEntry(previous, MC_CHAIN_END);
  return first;
}

void McReadCluster(uint32_t n, BYTE buffer[CARD_CLUSTER_SIZE]) {
  // The in-use bit is masked off, so a raw FAT entry can be passed as n.
  n &= 0x7FFFFFFF;
  if (Allocatable(static_cast<int>(n))) CardImageReadCluster(DataPage(n), buffer);
}

void McWriteCluster(uint32_t n, const BYTE buffer[CARD_CLUSTER_SIZE]) {
  if (Allocatable(static_cast<int>(n))) CardImageWriteCluster(DataPage(n), buffer);
}

int McClusterOffset(int n) { return n * 1056 + g_mcDataStart; }

int McChainNext(int n) {
  // -1 marks a broken link, which is kept apart from a normal chain end.
  if (!Allocatable(n)) return -1;
  int next = McFatNext(n);
  if (next == MC_CHAIN_END) return next;
  return Allocatable(next) ? next : -1;
}

int McCheckChain(int first, int* count, int* last) {
  int c = first;
  // For the chain 5 → 6 → end, count is 2 and last is 6. A chain longer than the allocatable count
  // gives -1.
  for (int n = 1; Allocatable(c) && n <= g_mcAllocClusters; ++n) {
    int next = McChainNext(c);
    if (next == MC_CHAIN_END) {
      if (count) *count = n;
      if (last) *last = c;
      return 0;
    }
    c = next;
  }
  return -1;
}

int McCountFreeClusters() {
  int free = 0;
  for (int c = 0; c < g_mcAllocClusters; ++c)
    if (!(FatEntry(c) & kFatInUse)) ++free;
  return free;
}

bool McHasFreeClusters(int count) { return CountFree(count) >= count; }

int McReadChain(int first, BYTE* buffer, int capacity) {
  if (McCheckChain(first, nullptr, nullptr) != 0) return -1;
  BYTE cluster[CARD_CLUSTER_SIZE];
  // The final cluster is copied only up to capacity.
  for (int c = first, at = 0; c != MC_CHAIN_END && at < capacity; c = McChainNext(c), at += CARD_CLUSTER_SIZE) {
    McReadCluster(static_cast<uint32_t>(c), cluster);
    std::memcpy(buffer + at, cluster, static_cast<size_t>(std::min(CARD_CLUSTER_SIZE, capacity - at)));
  }
  return 0;
}

int McReadChainPart(int first, BYTE* buffer, int length, int* next) {
  BYTE cluster[CARD_CLUSTER_SIZE];
  int c = first;
  // Each step moves buffer by a whole cluster. For a length of one and a half clusters, two
  // clusters are read and half of the second is copied.
  for (int steps = 0; length >= 1; ++steps) {
    if (!Allocatable(c) || steps >= g_mcAllocClusters) {
      if (next) *next = MC_CHAIN_END;
      return -1;
    }
    McReadCluster(static_cast<uint32_t>(c), cluster);
    std::memcpy(buffer, cluster, static_cast<size_t>(std::min(length, CARD_CLUSTER_SIZE)));
    buffer += CARD_CLUSTER_SIZE;
    length -= CARD_CLUSTER_SIZE;
    c = McChainNext(c);
  }
  // next is the cluster after the last one read, with -1 turned into MC_CHAIN_END. The result is
  // -1 when the chain broke.
  if (next) *next = c == -1 ? MC_CHAIN_END : c;
  return c == -1 ? -1 : 0;
}

int McReadChainBounded(int first, BYTE* buffer, int length) {
  // With no length the chain is not checked; then only first == -1 gives -1.
  if (length > 0 && McCheckChain(first, nullptr, nullptr) != 0) return -1;
  return McReadChainPart(first, buffer, length, nullptr);
}

int McWriteClusterPadded(uint32_t n, const BYTE* data, int count) {
  if (count == CARD_CLUSTER_SIZE) {
    McWriteCluster(n, data);
    return count;
  }
  BYTE cluster[CARD_CLUSTER_SIZE];
  // A short piece is padded with 0xFF; a count of 0 writes a cluster that is all 0xFF.
  std::memset(cluster, 0xFF, sizeof cluster);
  if (count > 0) std::memcpy(cluster, data, static_cast<size_t>(count));
  McWriteCluster(n, cluster);
  return count;
}

int McWriteChain(int first, const BYTE* data, unsigned length) {
  // Cluster 0 starts the root directory, never a file.
  if (first == 0 || McCheckChain(first, nullptr, nullptr) != 0) return 1;
  // Once the data runs out, the remaining clusters of the chain are written as all 0xFF, and the
  // result is 1 in every case.
  for (int c = first; c != MC_CHAIN_END && c != -1; c = McChainNext(c)) {
    int piece = static_cast<int>(std::min<unsigned>(length, CARD_CLUSTER_SIZE));
    McWriteClusterPadded(static_cast<uint32_t>(c), data, piece);
    data += piece;
    length -= static_cast<unsigned>(piece);
  }
  return 1;
}
