// A check of a whole card image: every page's ECC, the FAT against the chains
// that the directories claim, and the directories themselves. Changes nothing.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

// Only the first ten bad pages are reported by number; PageEcc sums up the rest in one line, so 14
// bad pages give ten lines and then "4 more pages with bad ECC".
constexpr size_t kMaxEccLines = 10;
// Directories nested deeper than this are reported, not walked.
constexpr int kMaxDepth = 8;

// Holds the check's state. fat is a copy of the allocation table, so LoadFat must run before any
// Claim. owner records which claimant first took each cluster, so a second claim shows as a loop
// or a cross-link. LostClusters must come after every claim.
struct CardCheck {
  std::vector<std::string> findings;
  std::vector<uint32_t> fat;
  std::vector<int> owner;            // index into names, -1 for none
  std::vector<std::string> names;    // what claims each chain

  void Report(const std::string& line) { findings.push_back(line); }

  // Each FAT cluster holds 256 little-endian 4-byte entries, so a new one is loaded every 256
  // entries. For example, entry 300 sits at byte 44 * 4 of FAT cluster 1. owner is reset here too.
  void LoadFat() {
    fat.assign(static_cast<size_t>(g_mcAllocClusters), 0);
    owner.assign(fat.size(), -1);
    BYTE buf[CARD_CLUSTER_SIZE];
    for (int c = 0; c < g_mcAllocClusters; ++c) {
      if (c % 256 == 0) McLoadFatCluster(c / 256, buf);
      const BYTE* p = buf + (c % 256) * 4;
      fat[static_cast<size_t>(c)] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    McDropFatCache();
  }

  // The top bit of a FAT entry marks the cluster as allocated.
  bool InUse(int c) const { return (fat[static_cast<size_t>(c)] & 0x80000000u) != 0; }

  // Claims the chain from first for name and returns its clusters in order (as far as
  // it could be followed).
  std::vector<int> Claim(int first, const std::string& name) {
    // id is this claimant's index in names. A cluster already owned by id means the chain came
    // back to itself; any other owner means another chain holds it.
    int id = static_cast<int>(names.size());
    names.push_back(name);
    std::vector<int> chain;
    for (int c = first; c != MC_CHAIN_END;) {
      if (c < 0 || c >= g_mcAllocClusters) {
        Report(name + ": chain leaves the card at cluster " + std::to_string(c));
        break;
      }
      if (owner[static_cast<size_t>(c)] == id) {
        Report(name + ": chain loops at cluster " + std::to_string(c));
        break;
      }
      if (owner[static_cast<size_t>(c)] >= 0) {
        Report(name + ": cross-linked with " + names[static_cast<size_t>(owner[static_cast<size_t>(c)])] +
               " at cluster " + std::to_string(c));
        break;
      }
      // A free cluster is only reported; the walk goes on through it.
      if (!InUse(c)) Report(name + ": chain runs through free cluster " + std::to_string(c));
      owner[static_cast<size_t>(c)] = id;
      chain.push_back(c);
      // Only the low 16 bits of an entry give the next cluster.
      c = static_cast<int>(fat[static_cast<size_t>(c)] & 0xFFFF);
    }
    return chain;
  }

  // need is already in clusters and unit only labels it. Both too many and too few clusters are
  // reported.
  void CompareLength(const std::string& name, size_t clusters, uint64_t need, const char* unit) {
    if (clusters > need)
      Report(name + ": chain continues after end of file (" + std::to_string(clusters) + " clusters for " +
             std::to_string(need) + unit + ")");
    else if (clusters < need)
      Report(name + ": chain ends before end of file (" + std::to_string(clusters) + " clusters for " +
             std::to_string(need) + unit + ")");
  }

  void Directory(int first, uint32_t count, const std::string& path, int depth) {
    std::string name = path.empty() ? "/" : path;
    std::vector<int> chain = Claim(first, name);
    // Two 512-byte entries fit in one cluster, so 5 entries need (5 + 1) / 2 = 3 clusters.
    uint64_t need = (uint64_t{count} + 1) / 2;
    if (count < 2) Report(name + ": directory holds " + std::to_string(count) + " entries");
    if (chain.size() != need) {
      Report(name + ": directory of " + std::to_string(count) + " entries has " + std::to_string(chain.size()) +
             " clusters");
    }
    std::set<std::string> seen;
    BYTE buf[CARD_CLUSTER_SIZE];
    // A new cluster is read at every even index. The loop stops where the chain ends, even when
    // count claims more entries.
    for (uint32_t i = 0; i < count && i / 2 < chain.size(); ++i) {
      if (i % 2 == 0) McReadCluster(static_cast<uint32_t>(chain[i / 2]), buf);
      const BYTE* p = buf + (i % 2) * MC_ENTRY_SIZE;
      // Entries without the exists bit are skipped. The duplicate check below also covers "." and
      // "..".
      if (!(p[1] & 0x80)) continue;
      std::string entryName(reinterpret_cast<const char*>(p + 0x40), strnlen(reinterpret_cast<const char*>(p + 0x40), 64));
      if (!seen.insert(entryName).second) Report(name + ": duplicate name " + entryName);
      // Entries 0 and 1 are the directory's own "." and ".." and are not followed.
      if (i < 2) continue;
      std::string child = path + "/" + entryName;
      uint32_t length = McEntryLength(p);
      // The whole 32-bit field is read. A directory uses its low half, while a file with 0xFFFF or
      // 0xFFFFFFFF has no chain and needs zero clusters. For example, length 2500 needs (2500 +
      // 1023) / 1024 = 3 clusters.
      uint32_t field = p[0x10] | p[0x11] << 8 | p[0x12] << 16 | static_cast<uint32_t>(p[0x13]) << 24;
      if (p[0] & 0x20) {
        if (depth >= kMaxDepth)
          Report(child + ": directories nested too deep");
        else
          Directory(static_cast<int>(field & 0xFFFF), length, child, depth + 1);
      } else if (field == 0xFFFF || field == 0xFFFFFFFF) {
        CompareLength(child, 0, (uint64_t{length} + 1023) / 1024, " KB");
      } else {
        CompareLength(child, Claim(static_cast<int>(field & 0xFFFF), child).size(), (uint64_t{length} + 1023) / 1024,
                      " KB");
      }
    }
  }

  // A lost cluster is one marked in use in the FAT but claimed by no chain. Only the count and the
  // first one are reported.
  void LostClusters() {
    int lost = 0, firstLost = -1;
    for (int c = 0; c < g_mcAllocClusters; ++c) {
      if (!InUse(c) || owner[static_cast<size_t>(c)] >= 0) continue;
      if (lost++ == 0) firstLost = c;
    }
    if (lost)
      Report(std::to_string(lost) + " lost clusters: in use in the FAT, in no file (first: cluster " +
             std::to_string(firstLost) + ")");
  }

  // Reads the image page by page from its start. Each page goes through CardJournalReadPage before
  // the check. All-0xFF pages count as erased; other pages must match their 12 computed ECC bytes
  // in the spare area.
  void PageEcc() {
    if (std::fseek(g_cardImage, 0, SEEK_SET) != 0) return;
    BYTE page[CARD_PAGE_SIZE], spare[CARD_PAGE_SPARE];
    size_t bad = 0;
    for (long n = 0; std::fread(page, 1, sizeof page, g_cardImage) == sizeof page; ++n) {
      CardJournalReadPage(static_cast<int>(n), page);
      bool erased = std::all_of(page, page + sizeof page, [](BYTE b) { return b == 0xFF; });
      CardEccPage(page, spare);
      if (erased || std::memcmp(spare, page + CARD_PAGE_DATA, 12) == 0) continue;
      if (bad++ < kMaxEccLines) Report("page " + std::to_string(n) + ": bad ECC");
    }
    if (bad > kMaxEccLines) Report(std::to_string(bad - kMaxEccLines) + " more pages with bad ECC");
  }
};

}  // namespace

// Runs the steps in order: page ECC, loading the FAT, the root from cluster 0 with its entry count
// from its own length field, then lost clusters. An empty result means nothing was found.
std::vector<std::string> McCheckCard() {
  CardCheck check;
  if (!g_cardImage || !McIsFormatted(0)) return {"not a formatted memory card image"};
  McDropFatCache();
  check.PageEcc();
  check.LoadFat();
  BYTE root[CARD_CLUSTER_SIZE];
  McReadCluster(0, root);
  check.Directory(0, McEntryLength(root), "", 0);
  check.LostClusters();
  return check.findings;
}

namespace {

// One page read raw from the image: its data matches its ECC, or a single flipped bit
// of a chunk (in its data or in its code) can be put right. An erased page is fine.
bool PageReadable(int page) {
  BYTE bytes[CARD_PAGE_SIZE];
  if (page < 0 || std::fseek(g_cardImage, static_cast<long>(page) * CARD_PAGE_SIZE, SEEK_SET) != 0 ||
      std::fread(bytes, 1, sizeof bytes, g_cardImage) != sizeof bytes)
    return false;
  if (std::all_of(bytes, bytes + sizeof bytes, [](BYTE b) { return b == 0xFF; })) return true;
  // A page's four 128-byte chunks each have three ECC bytes after the page data. A mismatch is
  // called correctable only when it is one flipped data bit, with complementary line parities and
  // column halves, or one flipped bit in the stored code, with exactly one syndrome bit set.
  for (int k = 0; k < 4; ++k) {
    BYTE code[3];
    CardEccChunk(bytes + k * 128, code);
    const BYTE* stored = bytes + CARD_PAGE_DATA + k * 3;
    const int column = (code[0] ^ stored[0]) & 0x77;
    const int line1 = (code[1] ^ stored[1]) & 0x7F, line0 = (code[2] ^ stored[2]) & 0x7F;
    if (column == 0 && line0 == 0 && line1 == 0) continue;
    const bool dataBit = (line0 ^ line1) == 0x7F && ((column >> 4) ^ (column & 7)) == 7;
    const bool codeBit = __builtin_popcount(static_cast<unsigned>(column | line1 << 8 | line0 << 16)) == 1;
    if (!dataBit && !codeBit) return false;
  }
  return true;
}

// A cluster is two consecutive pages.
bool ClusterPagesReadable(int firstPage) { return PageReadable(firstPage) && PageReadable(firstPage + 1); }

// An existing entry is a file or a directory, never both or neither, and its name ends
// inside its field.
bool EntryReadable(const BYTE* p) {
  // An entry without the exists bit is accepted without further checks.
  if (!(p[1] & 0x80)) return true;
  const bool dir = (p[0] & 0x20) != 0, file = (p[0] & 0x10) != 0;
  return dir != file && std::memchr(p + 0x40, 0, 64) != nullptr;
}

}  // namespace

// Gives a yes/no answer. The first cluster's pages, each FAT cluster's pages, every FAT chain's
// bounds and the root directory must all pass.
bool McCardReadable() {
  if (!g_cardImage || !McIsFormatted(0) || g_mcAllocClusters <= 0) return false;
  if (!ClusterPagesReadable(0)) return false;
  const int fatPage = g_mcFatStart / CARD_PAGE_SIZE;
  const int dataPage = g_mcDataStart / CARD_PAGE_SIZE;
  // One FAT cluster per 256 entries, so 8000 clusters mean k from 0 to 31.
  for (int k = 0; k * 256 < g_mcAllocClusters; ++k)
    if (!ClusterPagesReadable(fatPage + k * CARD_PAGES_PER_CLUSTER)) return false;

  // Every chain of the FAT stays on the card.
  McDropFatCache();
  bool sound = true;
  for (int c = 0; c < g_mcAllocClusters && sound; ++c) {
    const int next = McFatNext(c);
    // An entry passes if it ends a chain, points inside the card, or has a clear in-use bit. That
    // bit is read from c's offset in g_mcClusterBuf.
    sound = next == MC_CHAIN_END || next < g_mcAllocClusters || !(g_mcClusterBuf[(c % 256) * 4 + 3] & 0x80);
  }

  // The root: a chain that holds its entry count, pages that can be read, entries that
  // are entries, "." and ".." first.
  BYTE buf[CARD_CLUSTER_SIZE];
  int clusters = 0;
  if (sound) {
    McReadCluster(0, buf);
    const uint32_t count = McEntryLength(buf);
    // The root must hold at least "." and "..", and its chain must be long enough for count
    // entries at two per cluster.
    sound = McCheckChain(0, &clusters, nullptr) == 0 && count >= 2 && count <= static_cast<uint32_t>(clusters) * 2;
    int c = 0;
    for (uint32_t i = 0; sound && i < count; i += 2, c = McChainNext(c)) {
      sound = ClusterPagesReadable(dataPage + c * CARD_PAGES_PER_CLUSTER);
      McReadCluster(static_cast<uint32_t>(c), buf);
      for (uint32_t half = 0; sound && half < 2 && i + half < count; ++half) {
        const BYTE* p = buf + half * MC_ENTRY_SIZE;
        // Entries 0 and 1 must exist and be directories.
        sound = EntryReadable(p) && (i + half >= 2 || ((p[1] & 0x80) && (p[0] & 0x20)));
      }
    }
  }
  // The cache is dropped again, so later FAT reads load fresh.
  McDropFatCache();
  return sound;
}
