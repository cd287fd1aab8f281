// A check of a whole card image: every page's ECC, the FAT against the chains
// that the directories claim, and the directories themselves. Changes nothing.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

constexpr size_t kMaxEccLines = 10;
constexpr int kMaxDepth = 8;

struct CardCheck {
  std::vector<std::string> findings;
  std::vector<uint32_t> fat;
  std::vector<int> owner;            // index into names, -1 for none
  std::vector<std::string> names;    // what claims each chain

  void Report(const std::string& line) { findings.push_back(line); }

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

  bool InUse(int c) const { return (fat[static_cast<size_t>(c)] & 0x80000000u) != 0; }

  // Claims the chain from first for name and returns its clusters in order (as far as
  // it could be followed).
  std::vector<int> Claim(int first, const std::string& name) {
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
      if (!InUse(c)) Report(name + ": chain runs through free cluster " + std::to_string(c));
      owner[static_cast<size_t>(c)] = id;
      chain.push_back(c);
      c = static_cast<int>(fat[static_cast<size_t>(c)] & 0xFFFF);
    }
    return chain;
  }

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
    uint64_t need = (uint64_t{count} + 1) / 2;
    if (count < 2) Report(name + ": directory holds " + std::to_string(count) + " entries");
    if (chain.size() != need) {
      Report(name + ": directory of " + std::to_string(count) + " entries has " + std::to_string(chain.size()) +
             " clusters");
    }
    std::set<std::string> seen;
    BYTE buf[CARD_CLUSTER_SIZE];
    for (uint32_t i = 0; i < count && i / 2 < chain.size(); ++i) {
      if (i % 2 == 0) McReadCluster(static_cast<uint32_t>(chain[i / 2]), buf);
      const BYTE* p = buf + (i % 2) * MC_ENTRY_SIZE;
      if (!(p[1] & 0x80)) continue;
      std::string entryName(reinterpret_cast<const char*>(p + 0x40), strnlen(reinterpret_cast<const char*>(p + 0x40), 64));
      if (!seen.insert(entryName).second) Report(name + ": duplicate name " + entryName);
      if (i < 2) continue;
      std::string child = path + "/" + entryName;
      uint32_t length = McEntryLength(p);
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
