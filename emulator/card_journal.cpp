// The card image's journal. A command's page writes stay in memory until the
// command ends; then they go whole into a journal beside the image, which is
// flushed to disk before any of them touches the image. Opening the image
// replays a complete journal and drops a broken one, so a crash at any moment
// leaves the card as it was before the command or as it was after it. The
// image itself keeps the standard layout that other tools read.
//
// The journal file stays, emptied, once its command is on the disk: only its
// creation needs the folder flushed. Should the emptying be lost with a power
// cut, the journal that comes back is the last command's, and replaying it
// again writes what the image holds already.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

constexpr char kMagic[4] = {'L', 'M', 'J', '1'};
using Page = std::array<BYTE, CARD_PAGE_SIZE>;

struct Journal {
  FILE* image = nullptr;  // the image whose writes are journaled
  std::string path;       // the journal file
  std::map<int, Page> pages;
};

Journal s_journal;

uint32_t Crc32(const BYTE* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutU32(std::vector<BYTE>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

uint32_t GetU32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::string JournalPath(const std::string& image) { return image + ".journal"; }

// The name of a new file lasts only once its folder has reached the disk.
void SyncFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + (slash == 0 ? 1 : 0));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

bool SyncFile(FILE* f) { return std::fflush(f) == 0 && !std::ferror(f) && fdatasync(fileno(f)) == 0; }

bool WritePages(FILE* image, const std::map<int, Page>& pages) {
  for (const auto& [page, bytes] : pages) {
    if (std::fseek(image, static_cast<long>(page) * CARD_PAGE_SIZE, SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), image) != bytes.size())
      return false;
  }
  return SyncFile(image);
}

// The pages of a complete journal file; false when it is missing, cut short or spoiled.
bool ReadJournal(const std::string& path, std::map<int, Page>* pages) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<BYTE> bytes;
  BYTE buf[8192];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  uint64_t count = GetU32(bytes.data() + 4);
  if (bytes.size() != 8 + count * (4 + CARD_PAGE_SIZE) + 4) return false;
  if (Crc32(bytes.data(), bytes.size() - 4) != GetU32(bytes.data() + bytes.size() - 4)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const BYTE* at = bytes.data() + 8 + i * (4 + CARD_PAGE_SIZE);
    uint32_t page = GetU32(at);
    if (page > 0x7FFFFFFF / CARD_PAGE_SIZE) return false;
    Page p;
    std::memcpy(p.data(), at + 4, CARD_PAGE_SIZE);
    (*pages)[static_cast<int>(page)] = p;
  }
  return true;
}

}  // namespace

int CardJournalRecover(const char* imagePath) {
  std::string path = JournalPath(imagePath);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return 0;
  std::map<int, Page> pages;
  if (!ReadJournal(path, &pages)) {
    // Cut off before it was complete: the image was not touched yet.
    std::printf("Card journal %s is incomplete and is dropped.\n", path.c_str());
    (void)truncate(path.c_str(), 0);
    return 0;
  }
  FILE* image = std::fopen(imagePath, "r+b");
  if (!image) return -1;
  bool ok = WritePages(image, pages);
  ok = std::fclose(image) == 0 && ok;
  if (!ok) return -1;
  std::printf("Card journal %s replayed: %zu pages.\n", path.c_str(), pages.size());
  (void)truncate(path.c_str(), 0);
  return 1;
}

FILE* CardImageOpen(const char* path, bool writable) {
  if (CardJournalRecover(path) < 0 && writable) return nullptr;
  FILE* f = std::fopen(path, writable ? "r+b" : "rb");
  if (f && writable) CardJournalAttach(f, path);
  return f;
}

void CardJournalAttach(FILE* image, const char* imagePath) {
  s_journal.image = image;
  s_journal.path = JournalPath(imagePath);
  s_journal.pages.clear();
}

void CardJournalDetach(FILE* image) {
  if (s_journal.image != image) return;
  s_journal.image = nullptr;
  s_journal.pages.clear();
}

bool CardJournalWritePage(int page, const BYTE bytes[CARD_PAGE_SIZE]) {
  if (!g_cardImage || g_cardImage != s_journal.image) return false;
  std::memcpy(s_journal.pages[page].data(), bytes, CARD_PAGE_SIZE);
  return true;
}

bool CardJournalReadPage(int page, BYTE bytes[CARD_PAGE_SIZE]) {
  if (s_journal.pages.empty() || g_cardImage != s_journal.image) return false;
  auto it = s_journal.pages.find(page);
  if (it == s_journal.pages.end()) return false;
  std::memcpy(bytes, it->second.data(), CARD_PAGE_SIZE);
  return true;
}

int CardJournalCommit() {
  if (s_journal.pages.empty() || g_cardImage != s_journal.image) return 0;
  std::map<int, Page> pages;
  pages.swap(s_journal.pages);
  std::vector<BYTE> out(kMagic, kMagic + 4);
  out.reserve(12 + pages.size() * (4 + CARD_PAGE_SIZE));
  PutU32(out, static_cast<uint32_t>(pages.size()));
  for (const auto& [page, bytes] : pages) {
    PutU32(out, static_cast<uint32_t>(page));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  PutU32(out, Crc32(out.data(), out.size()));

  const bool created = access(s_journal.path.c_str(), F_OK) != 0;
  FILE* f = std::fopen(s_journal.path.c_str(), "wb");
  bool ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size() && SyncFile(f);
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    // Nothing reached the image: the card stays as it was before the command.
    std::printf("Card journal %s cannot be written.\n", s_journal.path.c_str());
    (void)truncate(s_journal.path.c_str(), 0);
    return -1;
  }
  if (created) SyncFolder(s_journal.path);
  if (!WritePages(g_cardImage, pages)) {
    // The command is safe in the journal, which the next opening of the image
    // replays; until then its pages are served from memory and go out again with
    // the next command.
    std::printf("Card image cannot be written; its journal is kept.\n");
    for (auto& [page, bytes] : pages) s_journal.pages.emplace(page, bytes);
    return 0;
  }
  (void)truncate(s_journal.path.c_str(), 0);
  return 0;
}

void CardJournalDrop() {
  if (g_cardImage == s_journal.image) s_journal.pages.clear();
}
