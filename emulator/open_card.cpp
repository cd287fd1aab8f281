// The card image in use: the open file and the page writes of the command under
// way, which the card's file system reaches through the card it was handed.
#include <cstring>

#include "emulator/emulator.h"

namespace {

// The card the file system works on; g_cardImage is its file.
OpenCard* s_inUse = nullptr;

}  // namespace

void McUseCard(OpenCard* card) {
  if (s_inUse) s_inUse->inUse_ = false;
  s_inUse = card;
  if (card) card->inUse_ = true;
  g_cardImage = card ? card->file_ : nullptr;
}

OpenCard* McCardInUse() { return s_inUse; }

OpenCard::~OpenCard() {
  if (inUse_) McUseCard(nullptr);
  if (file_) std::fclose(file_);
}

bool OpenCard::WritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]) {
  if (!writable_ || readThrough_) return false;
  std::memcpy(pages_[page].data(), bytes, CARD_PAGE_SIZE);
  return true;
}

bool OpenCard::ReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) return false;
  std::memcpy(bytes, it->second.data(), CARD_PAGE_SIZE);
  return true;
}

bool CardJournalWritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]) {
  return s_inUse && s_inUse->WritePage(page, bytes);
}

bool CardJournalReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) { return s_inUse && s_inUse->ReadPage(page, bytes); }

int CardJournalCommit() { return s_inUse ? s_inUse->Commit() : 0; }
