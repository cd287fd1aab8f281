// Card images worked on in place by the card tool and the tests: open, look up
// a save or a file by name, list, read a file whole.
#include <cstring>
#include <memory>

#include "emulator/emulator.h"

namespace {

// The card the tools opened.
std::unique_ptr<OpenCard> s_card;

}  // namespace

FILE* CardImageOpen(const char* path, bool writable, CardJournalReport* report) {
  McCloseImage();
  s_card = OpenCard::Open(path, writable, report);
  if (!s_card) return nullptr;
  McUseCard(s_card.get());
  return s_card->file();
}

int McOpenImage(const char* path) {
  if (!CardImageOpen(path, true)) return -1;
  McReadLayout(0);
  return McIsFormatted(0) ? 0 : -2;
}

void McCloseImage() {
  McDropFatCache();
  if (s_card) {
    s_card.reset();
  } else if (McCardInUse()) {
    McUseCard(nullptr);
  } else if (g_cardImage) {
    std::fclose(g_cardImage);
    g_cardImage = nullptr;
  }
}

int McListEntries(const char* save, std::vector<CardDirEntry>* out) {
  CardDirEntry entry{};
  int r = McFindFirst(save, &entry);
  if (r == -1) return -1;
  for (bool more = r > 0; more; more = McFindNext(&entry) != 0) out->push_back(entry);
  return 0;
}

int McLookup(const char* save, const char* file, CardDirEntry* out) {
  std::vector<CardDirEntry> entries;
  if (McListEntries(file ? save : nullptr, &entries) != 0) return -1;
  const char* name = file ? file : save;
  for (const CardDirEntry& e : entries) {
    if (strncmp(e.name, name, sizeof e.name) == 0) {
      *out = e;
      return 0;
    }
  }
  return -1;
}

int McReadFileData(const CardDirEntry& entry, std::vector<BYTE>* out) {
  if (entry.length > static_cast<uint32_t>(MC_FAT_ENTRIES) * CARD_CLUSTER_SIZE) return -1;
  out->assign(entry.length, 0);
  return McReadChainBounded(static_cast<int>(entry.firstCluster), out->data(), static_cast<int>(entry.length));
}
