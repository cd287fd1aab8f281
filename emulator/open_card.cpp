// The card image in use: the open file, what tells this card from another, and
// the page writes of the command under way, which the card's file system reaches
// through the card it was handed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "emulator/emulator.h"

namespace {

// The card the file system works on; g_cardImage is its file.
OpenCard* s_inUse = nullptr;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Pages read from the image file at once.
constexpr int kRunPages = 64;

// No memory card image is larger (a 64 MB card is 69 MB with its spare areas); a larger
// file is never held in memory, so the card takes no writes.
constexpr int64_t kMaxImageBytes = int64_t{128} << 20;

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

void OpenCard::TakeStock(bool whole) {
  const int fd = fileno(file_);
  struct stat st;
  if (fstat(fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    modified_ = st.st_mtim;
    statusChanged_ = st.st_ctim;
  }
  if (whole && writable_) TakeImage();
}

void OpenCard::TakeImage() {
  imageKnown_ = false;
  imageSum_ = 0;
  image_.clear();
  if (size_ > kMaxImageBytes) return;
  image_.resize(static_cast<size_t>(size_));
  if (!CardFileReadAt(fileno(file_), image_.data(), image_.size(), 0)) {
    image_.clear();
    return;
  }
  for (size_t page = 0; page < image_.size() / CARD_PAGE_SIZE; ++page)
    imageSum_ += CardPageSum(static_cast<uint32_t>(page), OwnPage(static_cast<int>(page)));
  imageKnown_ = true;
}

std::vector<bool> OpenCard::CardPages() const {
  const size_t pages = image_.size() / CARD_PAGE_SIZE;
  std::vector<bool> held(pages, true);
  const size_t dataPage = static_cast<size_t>(g_mcDataStart) / CARD_PAGE_SIZE;
  if (g_mcAllocClusters <= 0 || dataPage > pages) return held;
  std::fill(held.begin() + static_cast<ptrdiff_t>(dataPage), held.end(), false);
  for (size_t n = 0; n < static_cast<size_t>(g_mcAllocClusters); ++n) {
    // Entry n of the FAT, 128 to a page; bit 31 marks a cluster in use.
    const size_t at = static_cast<size_t>(g_mcFatStart) + n / 128 * CARD_PAGE_SIZE + n % 128 * 4;
    if (at + 4 > image_.size() || !(image_[at + 3] & 0x80)) continue;
    for (size_t page = dataPage + 2 * n; page < std::min(pages, dataPage + 2 * n + 2); ++page) held[page] = true;
  }
  return held;
}

bool OpenCard::FileHolds(const std::vector<bool>& held) const {
  BYTE run[kRunPages * CARD_PAGE_SIZE];
  for (size_t first = 0; first < held.size(); first += kRunPages) {
    size_t from = first, to = std::min(held.size(), first + kRunPages);
    while (from < to && !held[from]) ++from;
    while (to > from && !held[to - 1]) --to;
    if (from == to) continue;
    if (!CardFileReadAt(fileno(file_), run, (to - from) * CARD_PAGE_SIZE, from * CARD_PAGE_SIZE)) return false;
    for (size_t page = from; page < to; ++page)
      if (held[page] && std::memcmp(run + (page - from) * CARD_PAGE_SIZE, OwnPage(static_cast<int>(page)),
                                    CARD_PAGE_SIZE) != 0)
        return false;
  }
  return true;
}

bool OpenCard::NamesOwnFile(const std::string& path, struct stat* st) const {
  struct stat atPath;
  return stat(path.c_str(), &atPath) == 0 && fstat(fileno(file_), st) == 0 && atPath.st_dev == dev_ &&
         atPath.st_ino == ino_ && st->st_dev == dev_ && st->st_ino == ino_ && st->st_size == size_;
}

bool OpenCard::InPort() const {
  struct stat st;
  return !changed_ && NamesOwnFile(&st) && SameTime(st.st_mtim, modified_) && SameTime(st.st_ctim, statusChanged_);
}

bool OpenCard::IsOwnFileAt(const std::string& path) const {
  struct stat own;
  if (changed_ || !imageKnown_ || !NamesOwnFile(path, &own) || !SameTime(own.st_mtim, modified_)) return false;
  return FileHolds(std::vector<bool>(image_.size() / CARD_PAGE_SIZE, true));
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
  if (!imageKnown_) return true;
  // Past the whole pages only what the card's size leaves there.
  const int64_t at = int64_t{page} * CARD_PAGE_SIZE;
  const size_t left = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(CARD_PAGE_SIZE, size_ - at)));
  const bool own = got == left && (left == 0 || std::memcmp(bytes, image_.data() + at, left) == 0);
  if (!own) CardChanged();
  return own;
}

bool OpenCard::StillOwn(const std::map<int, Page>& pages) const {
  return InPort() && ComparePagesNow(fileno(file_), pages, [this](int page, const BYTE* now, const BYTE*) {
           return std::memcmp(now, OwnPage(page), CARD_PAGE_SIZE) == 0;
         });
}

bool OpenCard::TakeOwnWrites(const std::map<int, Page>& pages) {
  // The times first: a write by another program after them cannot pass for the card's own.
  struct stat st;
  if (!NamesOwnFile(&st)) return false;
  // The whole card, not only the pages written: a card copied over the image right
  // before the write holds them too. The clusters the command freed count as the card's.
  std::vector<bool> held = CardPages();
  for (const auto& [page, bytes] : pages) {
    std::memcpy(image_.data() + static_cast<size_t>(page) * CARD_PAGE_SIZE, bytes.data(), CARD_PAGE_SIZE);
    held[static_cast<size_t>(page)] = true;
  }
  if (!FileHolds(held)) return false;
  modified_ = st.st_mtim;
  statusChanged_ = st.st_ctim;
  return true;
}

void OpenCard::ChangeAtNextWrite(WriteMoment moment, std::function<void()> change) {
  changeAt_ = moment;
  change_ = std::move(change);
}

void OpenCard::ChangeIfDue(WriteMoment moment) {
  if (!change_ || changeAt_ != moment) return;
  std::function<void()> change;
  change.swap(change_);
  change();
}

bool CardCheckPageRead(int page, const BYTE bytes[CARD_PAGE_SIZE], size_t got) {
  return !s_inUse || s_inUse->CheckRead(page, bytes, got);
}

bool CardJournalWritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]) {
  return s_inUse && s_inUse->WritePage(page, bytes);
}

bool CardJournalReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) { return s_inUse && s_inUse->ReadPage(page, bytes); }

int CardJournalCommit() { return s_inUse ? s_inUse->Commit() : 0; }
