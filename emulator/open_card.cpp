// The card image in use: the open file, what tells this card from another, and
// the page writes of the command under way, which the card's file system reaches
// through the card it was handed.
#include <sys/stat.h>

#include <cstring>

#include "emulator/emulator.h"

namespace {

// The card the file system works on; g_cardImage is its file.
OpenCard* s_inUse = nullptr;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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

void OpenCard::TakeStock(bool sums) {
  const int fd = fileno(file_);
  struct stat st;
  if (fstat(fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    modified_ = st.st_mtim;
    statusChanged_ = st.st_ctim;
  }
  if (sums && writable_) SumPages();
}

void OpenCard::SumPages() {
  sumsKnown_ = CardImagePageSums(fileno(file_), static_cast<uint64_t>(size_), &pageSums_);
  imageSum_ = 0;
  for (uint64_t s : pageSums_) imageSum_ += s;
}

bool OpenCard::InPort() const {
  struct stat atPath, st;
  return !changed_ && stat(path_.c_str(), &atPath) == 0 && fstat(fileno(file_), &st) == 0 &&
         atPath.st_dev == dev_ && atPath.st_ino == ino_ && st.st_dev == dev_ && st.st_ino == ino_ &&
         st.st_size == size_ && SameTime(st.st_mtim, modified_) && SameTime(st.st_ctim, statusChanged_);
}

int OpenCard::CardChanged() {
  changed_ = true;
  pages_.clear();
  return MC_CARD_CHANGED;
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
