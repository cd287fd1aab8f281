// Files the virtual device and the card tool keep: written whole or not at all.
#include <cstdio>
#include <string>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"

bool FormatCardImageFile(const std::string& path, CardJournalReport* journal) {
  // A journal beside the old image is finished first, or kept aside when it is not
  // the old image's; one the old image cannot take is dropped with it. One that
  // cannot be kept aside keeps the card from every change, this one too.
  CardJournalReport ignored;
  if (!journal) journal = &ignored;
  const int outcome = CardJournalRecover(path.c_str(), journal);
  if (journal->blocked()) return false;
  if (outcome == CARD_JOURNAL_FAILED) std::remove((path + ".journal").c_str());
  return WriteFileAtomically(path, [](FILE* f) {
    // The fresh image is written straight, past any card in use and its journal.
    OpenCard* inUse = McCardInUse();
    FILE* open = g_cardImage;
    McUseCard(nullptr);
    g_cardImage = f;
    int r = McFormat();
    McUseCard(inUse);
    g_cardImage = open;
    return r == 0;
  });
}
