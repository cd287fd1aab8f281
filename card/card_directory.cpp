// The in-memory picture of the card's directory: a two-level tree of CardItems.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "app/lumio_view.h"
#include "card/card.h"

CardItem** g_cardItems = nullptr;
int g_cardItemCount = 0;
int g_cardItemCapacity = 0;
CardDirEntry g_cardEntry;
int g_openSave = -1;
char g_iconFileNames[3][64];
int g_bCardReadFailed = 0;

namespace {
// Handles are never reused, so a stale handle (one stored with a database
// record, say) never finds another save's slots.
std::unordered_map<uint32_t, CardItem**> g_childSlots;
uint32_t g_nextChildHandle = 1;

// The entry fields both kinds of item take from g_cardEntry.
void CopyEntryFields(CardItem* item) {
  std::memcpy(item->entry.name, g_cardEntry.name, sizeof item->entry.name);
  item->entry.created = g_cardEntry.created;
  item->entry.modified = g_cardEntry.modified;
  item->entry.length = g_cardEntry.length;
  item->entry.firstCluster = g_cardEntry.firstCluster;
  item->entry.mode = g_cardEntry.mode;
  item->entry.entryRef = g_cardEntry.entryRef;
  item->children = 0;
}

// Releases every save with its slots and children; the pointer array stays.
void FreeSaves() {
  for (int i = 0; i < g_cardItemCount; ++i) {
    CardItem* save = g_cardItems[i];
    if (!save) continue;
    CardItem** children = CardItemChildren(save);
    for (int j = 0; children && j < save->childCount; ++j) std::free(children[j]);
    FreeCardItemChildren(save);
    std::free(save);
    g_cardItems[i] = nullptr;
  }
  g_cardItemCount = 0;
}
}  // namespace

CardItem** CardItemChildren(const CardItem* save) {
  if (!save || save->children == 0) return nullptr;
  auto it = g_childSlots.find(uint32_t{save->children});
  return it == g_childSlots.end() ? nullptr : it->second;
}

CardItem** AllocCardItemChildren(CardItem* save, int slots) {
  if (slots <= 0) return nullptr;
  auto** slotArray = static_cast<CardItem**>(std::calloc(static_cast<size_t>(slots), sizeof(CardItem*)));
  if (!slotArray) return nullptr;
  uint32_t handle = g_nextChildHandle++;
  g_childSlots[handle] = slotArray;
  save->children = handle;
  return slotArray;
}

void FreeCardItemChildren(CardItem* save) {
  auto it = g_childSlots.find(uint32_t{save->children});
  if (it != g_childSlots.end()) {
    std::free(it->second);
    g_childSlots.erase(it);
  }
  save->children = 0;
}

void ResetCardDirectoryState() {
  FreeSaves();
  std::free(g_cardItems);
  g_cardItems = nullptr;
  g_cardItemCount = 0;
  g_cardItemCapacity = 0;
  std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
  g_openSave = -1;
  std::memset(g_iconFileNames, 0, sizeof g_iconFileNames);
  g_bCardReadFailed = 0;
}

int CLumioView::AddCardItem() {
  if (g_cardItemCount == g_cardItemCapacity) {
    int capacity = g_cardItemCapacity + 4;
    auto** grown = static_cast<CardItem**>(std::malloc(static_cast<size_t>(capacity) * sizeof(CardItem*)));
    if (!grown) return -1;
    if (g_cardItemCount > 0) std::memcpy(grown, g_cardItems, static_cast<size_t>(g_cardItemCount) * sizeof(CardItem*));
    std::free(g_cardItems);
    g_cardItems = grown;
    g_cardItemCapacity = capacity;
  }
  auto* item = static_cast<CardItem*>(std::calloc(1, sizeof(CardItem)));
  if (!item) return -1;
  CopyEntryFields(item);
  item->childCount = static_cast<int32_t>(g_cardEntry.length);
  g_cardItems[g_cardItemCount++] = item;
  return g_cardItemCount;
}

CardItem* CLumioView::FillChildFromEntry(CardItem* child) {
  if (!child) return nullptr;
  CopyEntryFields(child);
  // A name that fills its field has no zero of its own: convert a terminated copy.
  char name[sizeof g_cardEntry.name + 1] = {};
  std::memcpy(name, g_cardEntry.name, sizeof g_cardEntry.name);
  ConvertSjisTitle(name, child->title, 64);
  return child;
}

void CLumioView::FreeCardDirectory() {
  FreeSaves();
  ListChanged();
}
