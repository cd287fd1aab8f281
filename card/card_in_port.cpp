// The card last read, and the look before a command's first change that the card in
// port 0 is still that card: the user chose what to change from that read.
#include <cstring>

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

void ResetCardInPortState() { RememberCardRead(CardReadKind::kNone); }

bool CardIsTheOneRead(CLumioView* view) {
  if (s_lastRead == CardReadKind::kNone || s_changed) return false;
  // A device that cannot tell of another card still lists its root: it must be the
  // read's saves, entry for entry (places and time stamps tell two cards apart).
  char root[sizeof g_cardEntry.name] = {};
  int status = view->FindFirstCardEntry(root);
  if (g_bCommError) view->OnCommunicationError();
  int listed = 0;
  bool same = true;
  while (status == 0 && same) {
    // The read leaves out an entry that claims more than a card holds.
    if (g_cardEntry.length <= CARD_MAX_FOLDER_ENTRIES) {
      same = listed < g_cardItemCount &&
             std::memcmp(&g_cardEntry, &g_cardItems[listed]->entry, sizeof g_cardEntry) == 0;
      ++listed;
    }
    if (same) status = view->FindNextCardEntry();
  }
  if (static_cast<uint32_t>(status) == CARD_STATUS_CHANGED) NoteCardChanged();
  return same && listed == g_cardItemCount && !s_changed;
}
