// The card last read, and the look before a command's first change that the card in
// port 0 is still that card: the user chose what to change from that read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "app/lumio_view.h"

const char kNotTheCardReadMessage[] =
    "The memory card in port 0 is not the one that was read. Please read Memory card.";

namespace {
CardReadKind s_lastRead = CardReadKind::kNone;
// The device's change notice, kept here as a card status would end it on the device.
bool s_changed = false;
}  // namespace

void RememberCardRead(CardReadKind kind) {
  s_lastRead = kind;
  s_changed = false;
}

CardReadKind LastCardRead() { return s_lastRead; }

void NoteCardChanged() { s_changed = true; }

void NoteCardStatus(uint32_t status) {
  const CardReadKind shows = status == CARD_STATUS_CARD         ? CardReadKind::kReadable
                             : status == CARD_STATUS_UNREADABLE ? CardReadKind::kUnreadable
                                                                : CardReadKind::kNone;
  if (shows != s_lastRead) NoteCardChanged();
}

void ResetCardInPortState() { RememberCardRead(CardReadKind::kNone); }

bool CardIsTheOneRead(CLumioView* view) {
  if (s_lastRead == CardReadKind::kNone || s_changed) return false;
  // A device that cannot tell of another card still lists its root: it must be the
  // read's saves, entry for entry (places and time stamps tell two cards apart), in
  // whatever order the pages sorted them.
  auto before = [](const CardDirEntry& a, const CardDirEntry& b) { return std::memcmp(&a, &b, sizeof a) < 0; };
  std::vector<CardDirEntry> read;
  for (int k = 0; k < g_cardItemCount; ++k) read.push_back(g_cardItems[k]->entry);
  std::sort(read.begin(), read.end(), before);
  std::vector<CardDirEntry> listed;
  char root[sizeof g_cardEntry.name] = {};
  int status = view->FindFirstCardEntry(root);
  if (g_bCommError) view->OnCommunicationError();
  while (status == 0) {
    // The read leaves out an entry that claims more than a card holds.
    if (CardFolderFits(g_cardEntry)) listed.push_back(g_cardEntry);
    if (listed.size() > read.size()) break;
    status = view->FindNextCardEntry();
  }
  if (static_cast<uint32_t>(status) == CARD_STATUS_CHANGED) NoteCardChanged();
  std::sort(listed.begin(), listed.end(), before);
  return !s_changed && status != 0 && listed.size() == read.size() &&
         std::equal(listed.begin(), listed.end(), read.begin(),
                    [](const CardDirEntry& a, const CardDirEntry& b) { return std::memcmp(&a, &b, sizeof a) == 0; });
}

bool SaveIsAsRead(CLumioView* view, const CardItem* save) {
  if (!CardIsTheOneRead(view)) return false;
  // The folder as the read listed it: no more entries than its slots, none that claims
  // more than a card holds; a folder the read did not list is not listed here either.
  const int64_t slots = int64_t{save->entry.length} - 2;
  std::vector<CardDirEntry> listed;
  if (slots > 0 && slots <= int64_t{CARD_MAX_FOLDER_ENTRIES}) {
    char folder[sizeof save->entry.name];
    std::memcpy(folder, save->entry.name, sizeof folder);
    int status = view->FindFirstCardEntry(folder);
    if (g_bCommError) view->OnCommunicationError();
    while (status == 0 && static_cast<int64_t>(listed.size()) < slots) {
      if (CardFileFits(g_cardEntry)) listed.push_back(g_cardEntry);
      status = view->FindNextCardEntry();
    }
    if (static_cast<uint32_t>(status) == CARD_STATUS_CHANGED) {
      NoteCardChanged();
      return false;
    }
  }
  CardItem** children = CardItemChildren(save);
  if (listed.size() != static_cast<size_t>(std::max(int32_t{save->childCount}, 0))) return false;
  for (size_t j = 0; j < listed.size(); ++j)
    if (!children || !children[j] || std::memcmp(&children[j]->entry, &listed[j], sizeof listed[j]) != 0) return false;
  return true;
}
