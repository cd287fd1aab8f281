// The card image in use: the open file, what tells this card from another, and
// the page writes of the command under way, which the card's file system reaches
// through the card it was handed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "emulator/emulator.h"

namespace {

// The card the file system works on; g_cardImage is its file.
OpenCard* s_inUse = nullptr;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Pages read from the image file at once.
constexpr int kRunPages = 64;

// Hands each page of pages, with the bytes the image file holds there now, to
// check(page, bytes now, bytes in pages); runs of consecutive pages are read at once.
// False when a page cannot be read whole or check says false.
template <class Page, class Check>
bool ComparePagesNow(int fd, const std::map<int, Page>& pages, Check check) {
  BYTE run[kRunPages * CARD_PAGE_SIZE];
  for (auto it = pages.begin(); it != pages.end();) {
    auto end = std::next(it);
    int count = 1;
    while (end != pages.end() && count < kRunPages && end->first == it->first + count) ++end, ++count;
    const ssize_t bytes = ssize_t{count} * CARD_PAGE_SIZE;
    if (pread(fd, run, static_cast<size_t>(bytes), static_cast<off_t>(it->first) * CARD_PAGE_SIZE) != bytes)
      return false;
    for (const BYTE* now = run; it != end; ++it, now += CARD_PAGE_SIZE)
      if (!check(it->first, now, it->second.data())) return false;
  }
  return true;
}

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

bool OpenCard::NamesOwnFile(struct stat* st) const {
  struct stat atPath;
  return stat(path_.c_str(), &atPath) == 0 && fstat(fileno(file_), st) == 0 && atPath.st_dev == dev_ &&
         atPath.st_ino == ino_ && st->st_dev == dev_ && st->st_ino == ino_ && st->st_size == size_;
}

bool OpenCard::InPort() const {
  struct stat st;
  return !changed_ && NamesOwnFile(&st) && SameTime(st.st_mtim, modified_) && SameTime(st.st_ctim, statusChanged_);
}

bool OpenCard::IsOwnFileAt(const std::string& path) const {
  struct stat at, own;
  if (changed_ || !sumsKnown_ || stat(path.c_str(), &at) != 0 || fstat(fileno(file_), &own) != 0) return false;
  if (at.st_dev != dev_ || at.st_ino != ino_ || own.st_dev != dev_ || own.st_ino != ino_ || own.st_size != size_ ||
      !SameTime(own.st_mtim, modified_))
    return false;
  std::vector<uint64_t> sums;
  return CardImagePageSums(fileno(file_), static_cast<uint64_t>(size_), &sums) && sums == pageSums_;
}

int OpenCard::CardChanged() {
  changed_ = true;
  pages_.clear();
  return MC_CARD_CHANGED;
}

bool OpenCard::WritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]) {
  if (!writable_ || readThrough_) return false;
  // Decided on another card's pages: it goes nowhere.
  if (changed_) return true;
  std::memcpy(pages_[page].data(), bytes, CARD_PAGE_SIZE);
  return true;
}

bool OpenCard::ReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) return false;
  std::memcpy(bytes, it->second.data(), CARD_PAGE_SIZE);
  return true;
}

bool OpenCard::CheckRead(int page, const BYTE bytes[CARD_PAGE_SIZE], size_t got) {
  if (changed_) return false;
  if (!sumsKnown_) return true;
  bool own;
  if (static_cast<size_t>(page) < pageSums_.size()) {
    own = got == CARD_PAGE_SIZE && CardPageSum(static_cast<uint32_t>(page), bytes) == pageSums_[static_cast<size_t>(page)];
  } else {
    // Past the whole pages: only what the card's size leaves there, which no sum covers.
    const int64_t at = int64_t{page} * CARD_PAGE_SIZE;
    own = static_cast<int64_t>(got) == std::max<int64_t>(0, std::min<int64_t>(CARD_PAGE_SIZE, size_ - at));
  }
  if (!own) CardChanged();
  return own;
}

bool OpenCard::StillOwn(const std::map<int, Page>& pages) const {
  return InPort() && ComparePagesNow(fileno(file_), pages, [this](int page, const BYTE* now, const BYTE*) {
           return CardPageSum(static_cast<uint32_t>(page), now) == pageSums_[static_cast<size_t>(page)];
         });
}

bool OpenCard::TakeOwnWrites(const std::map<int, Page>& pages) {
  // The times first: a write by another program after them cannot pass for the card's own.
  struct stat st;
  if (!NamesOwnFile(&st)) return false;
  if (!ComparePagesNow(fileno(file_), pages, [](int, const BYTE* now, const BYTE* written) {
        return std::memcmp(now, written, CARD_PAGE_SIZE) == 0;
      }))
    return false;
  modified_ = st.st_mtim;
  statusChanged_ = st.st_ctim;
  for (const auto& [page, bytes] : pages)
    pageSums_[static_cast<size_t>(page)] = CardPageSum(static_cast<uint32_t>(page), bytes.data());
  return true;
}

bool CardCheckPageRead(int page, const BYTE bytes[CARD_PAGE_SIZE], size_t got) {
  return !s_inUse || s_inUse->CheckRead(page, bytes, got);
}

bool CardJournalWritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]) {
  return s_inUse && s_inUse->WritePage(page, bytes);
}

bool CardJournalReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) { return s_inUse && s_inUse->ReadPage(page, bytes); }

int CardJournalCommit() { return s_inUse ? s_inUse->Commit() : 0; }
