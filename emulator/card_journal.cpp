// The card image's journal. A command's page writes stay in memory until the
// command ends; then they go whole into a journal beside the image, which is
// flushed to disk before any of them touches the image. Opening the image
// replays a complete journal and drops one cut short, so a crash at any moment
// leaves the card as it was before the command or as it was after it. The
// image itself keeps the standard layout that other tools read.
//
// A journal belongs to one card in one state: it holds the image's size and
// the sum of all its pages before the command, and for each page its sum
// before and after and the sums before of the parts a power cut can leave
// apart (the page cut where its first disk sector ends and where its spare
// area begins). It is replayed only when every part of every page it holds is
// still as it was before or already as it is after, and the rest of the image
// is as it was; a journal that meets another card, or a card changed since by
// another program, is kept aside untouched under a name that says so, and
// while it cannot be, the card is not changed. Replaying writes only
// after-pages, so a replay cut short replays again.
//
// The journal file stays, emptied, once its command is on the disk: only its
// creation needs the folder flushed. Should the emptying be lost with a power
// cut, the journal that comes back is the last command's, and it finds the
// image already in its after state.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

// Layout: magic, page count (u32), image size in bytes (u64), sum of the image
// before the command (u64); per page: its number (u32), its sums before and
// after (u64 each), the sums of its parts before (u64 each), its 528 bytes
// after; CRC-32 of all that. Little-endian. The version before wrote "LMJ2",
// the same without the sums of parts: such a journal left by an update is
// replayed when every page it holds is whole, as it was before or as it is after.
constexpr char kMagic[4] = {'L', 'M', 'J', '3'};
constexpr char kPreviousMagic[4] = {'L', 'M', 'J', '2'};
constexpr uint64_t kHeaderSize = 24;
constexpr int kPartSumsAt = 4 + 8 + 8;
constexpr int kPageAt = kPartSumsAt + 8 * CARD_PAGE_PARTS;
constexpr uint64_t kEntrySize = kPageAt + CARD_PAGE_SIZE;
constexpr uint64_t kPreviousEntrySize = kPartSumsAt + CARD_PAGE_SIZE;
constexpr uint64_t kTrailerSize = 4;
constexpr int kMaxRefusedNames = 100;
using Page = std::array<BYTE, CARD_PAGE_SIZE>;

uint32_t Crc32(const BYTE* p, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutLE(std::vector<BYTE>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

uint64_t GetLE(const BYTE* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// The sum of bytes [from, to) of a page at its place; both ends are multiples of 8.
uint64_t RangeSum(uint32_t page, int from, int to, const BYTE* bytes) {
  uint64_t h = Mix(page + 0x9E3779B97F4A7C15ull + (uint64_t{static_cast<uint32_t>(from)} << 40));
  for (int i = from; i < to; i += 8) {
    h ^= GetLE(bytes + i, 8) * 0x87C37B91114253D5ull;
    h = (h << 31 | h >> 33) * 0x4CF5AD432745937Full;
  }
  return Mix(h);
}

std::string JournalPath(const std::string& image) { return image + ".journal"; }

// The folder a file's path names it in.
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + (slash == 0 ? 1 : 0));
}

// The name of a new file lasts only once its folder has reached the disk.
void SyncFolder(const std::string& path) {
  int fd = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

bool SyncFile(FILE* f) { return std::fflush(f) == 0 && !std::ferror(f) && fdatasync(fileno(f)) == 0; }

// Opens what is at the journal's name without waiting on it (a FIFO) or following a
// link; -1 with errno when it cannot be, EINVAL when it is not a file.
int OpenJournalFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Whether OpenJournalFile failed with error because the name holds something else than a file.
bool NotAFile(int error) { return error == EINVAL || error == ELOOP || error == EISDIR || error == ENXIO; }

// What is at the journal's name when OpenJournalFile failed with error.
std::string NotAJournal(int error) {
  return NotAFile(error) ? "is not a file" : std::string("cannot be opened (") + std::strerror(error) + ")";
}

bool WritePages(FILE* image, const std::map<int, Page>& pages) {
  for (const auto& [page, bytes] : pages) {
    if (std::fseek(image, static_cast<long>(page) * CARD_PAGE_SIZE, SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), image) != bytes.size())
      return false;
  }
  return SyncFile(image);
}

// A journal file as opening the image finds it.
enum class Found { kNone, kCutShort, kForeign, kComplete, kNotAJournal };

struct JournalFile {
  Found found = Found::kNone;
  std::string notAJournal;  // kNotAJournal: what is at the name
  uint64_t imageSize = 0;
  uint64_t imageSum = 0;
  bool hasPartSums = true;  // false: the version before's, which tells no torn page as its card's
  struct Entry {
    uint32_t page;
    uint64_t before, after;
    uint64_t partsBefore[CARD_PAGE_PARTS];
  };
  std::vector<Entry> entries;
  std::map<int, Page> pages;
};

// Reads the journal at path. Its size is checked against its page count before
// anything else is read, and its check sum over the whole file before any page is
// kept, so nothing is allocated beyond what the file holds.
JournalFile ReadJournal(const std::string& path) {
  JournalFile j;
  const int fd = OpenJournalFile(path, O_RDONLY);
  if (fd < 0 && errno != ENOENT) {
    j.found = Found::kNotAJournal;
    j.notAJournal = NotAJournal(errno);
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) close(fd);
    return j;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  BYTE header[kHeaderSize];
  const size_t headerBytes = static_cast<size_t>(std::min<uint64_t>(size, kHeaderSize));
  if (!CardFileReadAt(fd, header, headerBytes, 0)) {
    close(fd);
    j.found = Found::kForeign;
    return j;
  }
  // A file that does not start as ours is not ours to drop.
  const size_t magicBytes = std::min<size_t>(headerBytes, sizeof kMagic);
  j.hasPartSums = std::memcmp(header, kPreviousMagic, magicBytes) != 0;
  if (j.hasPartSums && std::memcmp(header, kMagic, magicBytes) != 0) {
    close(fd);
    j.found = Found::kForeign;
    return j;
  }
  j.found = Found::kCutShort;
  if (size < kHeaderSize + kTrailerSize) {
    close(fd);
    return j;
  }
  const uint64_t count = GetLE(header + 4, 4);
  const uint64_t entrySize = j.hasPartSums ? kEntrySize : kPreviousEntrySize;
  const int pageAt = j.hasPartSums ? kPageAt : kPartSumsAt;
  if (size != kHeaderSize + count * entrySize + kTrailerSize) {
    close(fd);
    return j;
  }
  uint32_t crc = 0;
  std::vector<BYTE> chunk(64 * 1024);
  for (uint64_t at = 0; at < size - kTrailerSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - kTrailerSize - at));
    if (!CardFileReadAt(fd, chunk.data(), n, at)) {
      close(fd);
      return j;
    }
    crc = Crc32(chunk.data(), n, crc);
    at += n;
  }
  BYTE trailer[kTrailerSize];
  if (!CardFileReadAt(fd, trailer, sizeof trailer, size - kTrailerSize) || GetLE(trailer, 4) != crc) {
    close(fd);
    return j;
  }
  j.imageSize = GetLE(header + 8, 8);
  j.imageSum = GetLE(header + 16, 8);
  j.entries.reserve(count);
  BYTE entry[kEntrySize];
  for (uint64_t i = 0; i < count; ++i) {
    if (!CardFileReadAt(fd, entry, static_cast<size_t>(entrySize), kHeaderSize + i * entrySize)) {
      close(fd);
      return j;
    }
    JournalFile::Entry e{static_cast<uint32_t>(GetLE(entry, 4)), GetLE(entry + 4, 8), GetLE(entry + 12, 8), {}};
    for (int k = 0; j.hasPartSums && k < CARD_PAGE_PARTS; ++k)
      e.partsBefore[k] = GetLE(entry + kPartSumsAt + 8 * k, 8);
    // A page number twice or after-bytes that do not have their sum: not a journal we wrote.
    if (e.page > 0x7FFFFFFF / CARD_PAGE_SIZE || CardPageSum(e.page, entry + pageAt) != e.after ||
        j.pages.count(static_cast<int>(e.page))) {
      close(fd);
      j.found = Found::kForeign;
      return j;
    }
    j.entries.push_back(e);
    std::memcpy(j.pages[static_cast<int>(e.page)].data(), entry + pageAt, CARD_PAGE_SIZE);
  }
  close(fd);
  j.found = Found::kComplete;
  return j;
}

// Whether each part of a page, as the image holds it now, is as it was before or as
// the journal has it after: a page a power cut left half written.
bool PartsBeforeOrAfter(const JournalFile::Entry& e, const BYTE now[CARD_PAGE_SIZE], const BYTE after[CARD_PAGE_SIZE]) {
  uint64_t nowSums[CARD_PAGE_PARTS], afterSums[CARD_PAGE_PARTS];
  CardPagePartSums(e.page, now, nowSums);
  CardPagePartSums(e.page, after, afterSums);
  for (int k = 0; k < CARD_PAGE_PARTS; ++k)
    if (nowSums[k] != e.partsBefore[k] && nowSums[k] != afterSums[k]) return false;
  return true;
}

// Whether a complete journal was made for the image as it is now: the same size,
// every part of every page it holds as it was before or as it is after (every page,
// without sums of parts), and the sum of the image, with the pages it holds taken as
// they were before, the one it had before the command.
bool JournalMatches(const JournalFile& j, const char* imagePath) {
  int fd = open(imagePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::vector<uint64_t> sums;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == j.imageSize &&
            j.entries.size() <= j.imageSize / CARD_PAGE_SIZE && CardImagePageSums(fd, j.imageSize, &sums);
  uint64_t sum = 0;
  for (uint64_t s : sums) sum += s;
  BYTE now[CARD_PAGE_SIZE];
  for (size_t i = 0; ok && i < j.entries.size(); ++i) {
    const JournalFile::Entry& e = j.entries[i];
    if (!(ok = e.page < sums.size()) || sums[e.page] == e.before) continue;
    ok = sums[e.page] == e.after ||
         (j.hasPartSums && CardFileReadAt(fd, now, sizeof now, uint64_t{e.page} * CARD_PAGE_SIZE) &&
          PartsBeforeOrAfter(e, now, j.pages.at(static_cast<int>(e.page)).data()));
    sum += e.before - sums[e.page];
  }
  close(fd);
  return ok && sum == j.imageSum;
}

// The n-th name a refused journal at path is kept aside under.
std::string RefusedName(const std::string& path, int n) {
  std::string aside = path + ".refused";
  if (n > 1) aside.append(".").append(std::to_string(n));
  return aside;
}

std::string EveryRefusedNameTaken(const std::string& path) {
  return "every name from " + RefusedName(path, 1) + " to " + RefusedName(path, kMaxRefusedNames) + " is taken";
}

// Moves a refused journal to the first free name of ours beside it, never over
// another file; its name then, or empty with why in *why when it stays where it is.
std::string KeepAside(const std::string& path, std::string* why) {
  for (int n = 1; n <= kMaxRefusedNames; ++n) {
    const std::string aside = RefusedName(path, n);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    // No atomic rename on this file system: a link fails on a name that is taken.
    if (errno == EINVAL || errno == ENOSYS) {
      if (link(path.c_str(), aside.c_str()) == 0) {
        unlink(path.c_str());
        return aside;
      }
      if (errno == EEXIST) continue;
    }
    *why = std::strerror(errno);
    return {};
  }
  *why = EveryRefusedNameTaken(path);
  return {};
}

void Refuse(const std::string& path, bool writable, CardJournalReport* report) {
  std::printf("Card journal %s does not belong to the card beside it and is not applied.\n", path.c_str());
  report->outcome = CARD_JOURNAL_REFUSED;
  report->journal = report->keptAs = path;
  if (!writable) return;
  const std::string aside = KeepAside(path, &report->notKept);
  if (!aside.empty()) report->keptAs = aside;
}

// What CardJournalRecover and OpenCard::Open do: writable, the journal is replayed,
// dropped or kept aside; read-only, nothing is written and the after-pages of a
// complete journal that matches are handed back in pages.
int Recover(const char* imagePath, bool writable, CardJournalReport* report, std::map<int, Page>* pages) {
  CardJournalReport ignored;
  if (!report) report = &ignored;
  *report = CardJournalReport{};
  const std::string path = JournalPath(imagePath);
  JournalFile j = ReadJournal(path);
  switch (j.found) {
    case Found::kNone:
      return CARD_JOURNAL_NONE;
    case Found::kNotAJournal:
      // Nothing there holds a change to read through, and a writer has nowhere to keep one.
      if (!writable) return CARD_JOURNAL_NONE;
      report->outcome = CARD_JOURNAL_REFUSED;
      report->journal = report->keptAs = path;
      report->notAJournal = j.notAJournal;
      return CARD_JOURNAL_REFUSED;
    case Found::kCutShort:
      // Cut off before it was complete: the image was not touched yet.
      if (writable) {
        std::printf("Card journal %s is incomplete and is dropped.\n", path.c_str());
        (void)truncate(path.c_str(), 0);
      }
      return CARD_JOURNAL_NONE;
    case Found::kForeign:
      Refuse(path, writable, report);
      return CARD_JOURNAL_REFUSED;
    case Found::kComplete:
      break;
  }
  // Reading an image that is not there fails on its own.
  if (!writable && access(imagePath, F_OK) != 0) return CARD_JOURNAL_NONE;
  if (!JournalMatches(j, imagePath)) {
    Refuse(path, writable, report);
    return CARD_JOURNAL_REFUSED;
  }
  report->outcome = CARD_JOURNAL_REPLAYED;
  report->journal = path;
  if (!writable) {
    pages->swap(j.pages);
    return CARD_JOURNAL_REPLAYED;
  }
  FILE* image = std::fopen(imagePath, "r+b");
  if (!image) return report->outcome = CARD_JOURNAL_FAILED;
  bool ok = WritePages(image, j.pages);
  ok = std::fclose(image) == 0 && ok;
  if (!ok) return report->outcome = CARD_JOURNAL_FAILED;
  std::printf("Card journal %s replayed: %zu pages.\n", path.c_str(), j.pages.size());
  (void)truncate(path.c_str(), 0);
  return CARD_JOURNAL_REPLAYED;
}

}  // namespace

uint64_t CardPageSum(uint32_t page, const BYTE bytes[CARD_PAGE_SIZE]) {
  uint64_t h = Mix(page + 0x9E3779B97F4A7C15ull);
  for (int i = 0; i < CARD_PAGE_SIZE; i += 8) {
    h ^= GetLE(bytes + i, 8) * 0x87C37B91114253D5ull;
    h = (h << 31 | h >> 33) * 0x4CF5AD432745937Full;
  }
  return Mix(h);
}

void CardPagePartSums(uint32_t page, const BYTE bytes[CARD_PAGE_SIZE], uint64_t sums[CARD_PAGE_PARTS]) {
  // Page p starts 16p bytes into a disk sector of 512: its first part ends with that sector.
  const int bounds[CARD_PAGE_PARTS + 1] = {0, 512 - static_cast<int>(uint64_t{page} * CARD_PAGE_SIZE % 512),
                                           CARD_PAGE_DATA, CARD_PAGE_SIZE};
  for (int k = 0; k < CARD_PAGE_PARTS; ++k) sums[k] = RangeSum(page, bounds[k], bounds[k + 1], bytes);
}

bool CardFileReadAt(int fd, BYTE* out, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t got = pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

bool CardImagePageSums(int fd, uint64_t size, std::vector<uint64_t>* sums) {
  const uint64_t pages = size / CARD_PAGE_SIZE;
  sums->assign(pages, 0);
  std::vector<BYTE> chunk(128 * CARD_PAGE_SIZE);
  for (uint64_t p = 0; p < pages;) {
    const uint64_t n = std::min<uint64_t>(128, pages - p);
    if (!CardFileReadAt(fd, chunk.data(), n * CARD_PAGE_SIZE, p * CARD_PAGE_SIZE)) return false;
    for (uint64_t i = 0; i < n; ++i, ++p)
      (*sums)[p] = CardPageSum(static_cast<uint32_t>(p), chunk.data() + i * CARD_PAGE_SIZE);
  }
  return true;
}

int CardJournalRecover(const char* imagePath, CardJournalReport* report) {
  return Recover(imagePath, true, report, nullptr);
}

std::string CardJournalRefusedText(const CardJournalReport& report) {
  const std::string folder = Folder(report.journal);
  if (!report.notAJournal.empty())
    return report.journal + " " + report.notAJournal +
           ", so the card's journal cannot be kept there. The card is not changed until it is gone: move it out of " +
           folder + " or remove it";
  std::string text = "The unfinished change in " + report.journal +
                     " was made for another card, or for this card before another program changed it; it was not applied";
  // Cut off on the card it was made for, part of it may be there.
  const std::string part = ". If it was made for this card, the card may hold part of that change";
  if (report.blocked())
    return text + ", and " + report.journal + " could not be set aside (" + report.notKept + ")" + part +
           ". The card is not changed until the journal is set aside: move it out of " + folder +
           ", or delete it if you do not want that change";
  if (report.keptAs != report.journal) text += " and is kept as " + report.keptAs;
  return text + part;
}

std::string CardJournalAsideName(const std::string& journal, std::string* none) {
  struct stat st;
  for (int n = 1; n <= kMaxRefusedNames; ++n) {
    const std::string aside = RefusedName(journal, n);
    if (lstat(aside.c_str(), &st) != 0 && errno == ENOENT) return aside;
  }
  *none = EveryRefusedNameTaken(journal);
  return {};
}

std::unique_ptr<OpenCard> OpenCard::Open(const std::string& path, bool writable, CardJournalReport* report) {
  CardJournalReport found;
  std::map<int, Page> pages;
  const int outcome = Recover(path.c_str(), writable, &found, &pages);
  if (report) *report = found;
  if (outcome == CARD_JOURNAL_FAILED && writable) return nullptr;
  if (outcome == CARD_JOURNAL_REFUSED && !writable) return nullptr;
  FILE* f = std::fopen(path.c_str(), writable ? "r+b" : "rb");
  if (!f) return nullptr;
  std::unique_ptr<OpenCard> card(new OpenCard);
  card->file_ = f;
  card->path_ = path;
  card->journalPath_ = JournalPath(path);
  card->journal_ = found;
  card->writable_ = writable;
  card->readThrough_ = !pages.empty();
  card->pages_.swap(pages);
  card->TakeStock(true);
  return card;
}

bool OpenCard::Unblock() {
  if (!journal_.blocked()) return true;
  const Found found = ReadJournal(journalPath_).found;
  std::string why;
  if (found == Found::kNotAJournal || (found != Found::kNone && KeepAside(journalPath_, &why).empty())) return false;
  journal_.notKept.clear();
  journal_.notAJournal.clear();
  return true;
}

int OpenCard::Commit() {
  // The command read another card's pages: what it decided is not written.
  if (changed_) return MC_CARD_CHANGED;
  if (pages_.empty() || readThrough_ || !writable_) return 0;
  std::map<int, Page> pages;
  pages.swap(pages_);
  if (!Unblock()) {
    // The refused journal is never written over.
    errno = EPERM;
    return MC_WRITE_FAILED;
  }
  const int fd = fileno(file_);
  struct stat atPath, st;
  bool ok = std::fflush(file_) == 0 && fstat(fd, &st) == 0;
  // The path must still name this file, of the size the card's own writes left.
  if (ok && (stat(path_.c_str(), &atPath) != 0 || atPath.st_dev != st.st_dev || atPath.st_ino != st.st_ino ||
             st.st_size != size_))
    return CardChanged();
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  for (const auto& [page, bytes] : pages) ok = ok && (static_cast<uint64_t>(page) + 1) * CARD_PAGE_SIZE <= size;
  if (ok && !imageKnown_) {
    // The card's own writes were cut short: the image as it is now is its own.
    TakeImage();
    ok = imageKnown_;
  }
  std::vector<BYTE> out(kMagic, kMagic + 4);
  uint64_t sumAfter = imageSum_;
  if (ok) {
    out.reserve(kHeaderSize + pages.size() * kEntrySize + kTrailerSize);
    PutLE(out, pages.size(), 4);
    PutLE(out, size, 8);
    PutLE(out, imageSum_, 8);
    Page before;
    for (const auto& [page, bytes] : pages) {
      if (!(ok = CardFileReadAt(fd, before.data(), CARD_PAGE_SIZE, static_cast<uint64_t>(page) * CARD_PAGE_SIZE))) break;
      // Every page to be written holds what the card's own writes left there.
      if (std::memcmp(before.data(), OwnPage(page), CARD_PAGE_SIZE) != 0) return CardChanged();
      const uint64_t sumBefore = CardPageSum(static_cast<uint32_t>(page), before.data());
      const uint64_t sum = CardPageSum(static_cast<uint32_t>(page), bytes.data());
      uint64_t parts[CARD_PAGE_PARTS];
      CardPagePartSums(static_cast<uint32_t>(page), before.data(), parts);
      sumAfter += sum - sumBefore;
      PutLE(out, static_cast<uint32_t>(page), 4);
      PutLE(out, sumBefore, 8);
      PutLE(out, sum, 8);
      for (uint64_t part : parts) PutLE(out, part, 8);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    PutLE(out, Crc32(out.data(), out.size()), 4);
  }
  if (!ok) {
    // A page outside the image, or an image that cannot be read: nothing is written.
    std::printf("Card journal %s: the image cannot take the command.\n", journalPath_.c_str());
    return MC_WRITE_FAILED;
  }

  const bool created = access(journalPath_.c_str(), F_OK) != 0;
  const int journal = OpenJournalFile(journalPath_, O_WRONLY | O_CREAT | O_TRUNC);
  if (journal < 0 && NotAFile(errno)) {
    // Something that is not a file took the journal's name: the card takes no change until it is gone.
    journal_.journal = journal_.keptAs = journalPath_;
    journal_.notAJournal = NotAJournal(errno);
  }
  FILE* f = journal >= 0 ? fdopen(journal, "wb") : nullptr;
  if (journal >= 0 && !f) close(journal);
  ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size() && SyncFile(f);
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    // Nothing reached the image: the card stays as it was before the command.
    const int error = errno;
    std::printf("Card journal %s cannot be written.\n", journalPath_.c_str());
    if (f) (void)truncate(journalPath_.c_str(), 0);
    errno = error;
    return MC_WRITE_FAILED;
  }
  if (created) SyncFolder(journalPath_);
  ChangeIfDue(WriteMoment::kJournalOnDisk);
  // Another card may have come while the journal went to the disk.
  if (!StillOwn(pages)) {
    (void)truncate(journalPath_.c_str(), 0);
    return CardChanged();
  }
  ChangeIfDue(WriteMoment::kImageAboutToBeWritten);
  if (!WritePages(file_, pages)) {
    // What the card's own writes changed is still this card. The command is safe in
    // the journal, which the next opening of the image replays; until then its pages
    // are served from memory and go out again with the next command, whose journal
    // then holds them too.
    TakeStock(false);
    std::printf("Card image cannot be written; its journal is kept.\n");
    for (auto& [page, bytes] : pages) pages_.emplace(page, bytes);
    imageKnown_ = false;
    return 0;
  }
  // Another card copied over the image before or while it was written took the
  // command's pages, and the journal is not for it: the command is not answered as done.
  const bool own = TakeOwnWrites(pages);
  (void)truncate(journalPath_.c_str(), 0);
  if (!own) return CardChanged();
  imageSum_ = sumAfter;
  return 0;
}
