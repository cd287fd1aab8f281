/*
 * Builds and inspects card images for tests with the emulator's card code. Each public call of
 * CardImageBuilder opens the image through its own OpenImage, does one piece of work and closes
 * it, so the calls can come in any order. None of them may run while the emulator or a card image
 * is open. A failed open makes the call do nothing after a test failure has been added. Stamps
 * come from the card clock, set just before each create, and RewriteFile and ClaimLength edit
 * directory entries in place through ChangeEntry.
 */
#include "card_image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"
#include "view_fixture.h"

namespace {

// Opens the image for one piece of work and closes it after; the card clock is put
// back so that the stamps chosen here do not leak into later commands.
class OpenImage {
 public:
  // The clock is saved before any check, so the destructor puts it back even when the image is
  // never opened.
  explicit OpenImage(const std::string& path) : clock_(McClock) {
    if (EmulatorRunning() || g_cardImage) {
      ADD_FAILURE() << "card image " << path << " is in use by the emulator";
      return;
    }
    int r = McOpenImage(path.c_str());
    // A result of -1 means nothing was opened; any other nonzero result still counts as opened, so
    // the destructor closes it, but the object then tests false.
    opened_ = r != -1;
    ok_ = r == 0;
    if (!ok_) ADD_FAILURE() << "no formatted card image at " << path;
  }
  ~OpenImage() {
    if (opened_) McCloseImage();
    McClock = clock_;
  }
  explicit operator bool() const { return ok_; }

 private:
  McClockValue clock_;
  bool opened_ = false;
  bool ok_ = false;
};

void SetClock(const CardStamp& s) { McSetClock(s.hour, s.minute, s.second, s.day, s.month, s.year); }

// A null file names the save's own entry in the root. ASSERT_EQ returns only from this helper, so
// after a failed lookup the caller carries on.
void MarkHidden(const char* save, const char* file) {
  CardDirEntry entry;
  ASSERT_EQ(McLookup(save, file, &entry), 0);
  entry.mode |= CARD_MODE_HIDDEN;
  McWriteEntryMode(&entry);
}

// Changes the bytes of an entry on the card in the place it has.
template <typename Change>
void ChangeEntry(const CardDirEntry& entry, Change change) {
  BYTE cluster[CARD_CLUSTER_SIZE];
  // The low 16 bits of entryRef give the cluster that holds the entry, and its top bit picks
  // offset 0 or MC_ENTRY_SIZE in it. The whole cluster is read, changed and written back, so the
  // other entry in it keeps its bytes.
  McReadCluster(entry.entryRef & 0xFFFF, cluster);
  change(cluster + (entry.entryRef >> 31) * MC_ENTRY_SIZE);
  McWriteCluster(entry.entryRef & 0xFFFF, cluster);
  EXPECT_EQ(McFlush(), 0) << "change of the entry of " << entry.name;
}

}  // namespace

CardImageBuilder::CardImageBuilder(std::string path, bool format) : path_(std::move(path)) {
  if (format && !FormatCardImageFile(path_)) ADD_FAILURE() << "cannot format " << path_;
}

CardImageBuilder& CardImageBuilder::AddSave(const std::string& name, CardStamp stamp, bool hidden) {
  OpenImage image(path_);
  if (!image) return *this;
  SetClock(stamp);
  EXPECT_EQ(McCreateDir(name.c_str()), 0) << "save " << name;
  if (hidden) MarkHidden(name.c_str(), nullptr);
  return *this;
}

CardImageBuilder& CardImageBuilder::AddFile(const std::string& save, const std::string& name,
                                            const std::vector<uint8_t>& bytes, CardStamp stamp, bool hidden) {
  OpenImage image(path_);
  if (!image) return *this;
  CardDirEntry parent;
  if (McLookup(save.c_str(), nullptr, &parent) != 0) {
    ADD_FAILURE() << "no save " << save << " for " << name;
    return *this;
  }
  SetClock(stamp);
  EXPECT_EQ(McAddFile(&parent, name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())), 0) << "file " << name;
  if (hidden) MarkHidden(save.c_str(), name.c_str());
  return *this;
}

CardImageBuilder& CardImageBuilder::RewriteFile(const std::string& save, const std::string& name,
                                                const std::vector<uint8_t>& bytes, CardStamp modified) {
  OpenImage image(path_);
  if (!image) return *this;
  CardDirEntry entry;
  int clusters = 0, last = 0;
  if (McLookup(save.c_str(), name.c_str(), &entry) != 0 ||
      McCheckChain(static_cast<int>(entry.firstCluster), &clusters, &last) != 0) {
    ADD_FAILURE() << "no whole file " << save << "/" << name << " to rewrite";
    return *this;
  }
  // Clusters needed, rounded up: bytes of two and a half clusters need 3, and empty bytes need 0.
  const int need = static_cast<int>((bytes.size() + CARD_CLUSTER_SIZE - 1) / CARD_CLUSTER_SIZE);
  // Each missing cluster is a free one linked after the current last and marked as the chain end.
  // When the chain already has need or more clusters, nothing changes.
  for (; clusters < need; ++clusters) {
    const int next = McFindFreeCluster(last);
    McSetFatEntry(last, next);
    McSetFatEntry(next, MC_CHAIN_END);
    last = next;
  }
  McWriteChain(static_cast<int>(entry.firstCluster), bytes.data(), static_cast<unsigned>(bytes.size()));
  ChangeEntry(entry, [&](BYTE* p) {
    McSetEntryLength(p, static_cast<uint32_t>(bytes.size()));
    McSetEntryModified(p, modified.hour, modified.minute, modified.second, modified.day, modified.month, modified.year);
  });
  return *this;
}

CardImageBuilder& CardImageBuilder::ClaimLength(const std::string& save, const char* file, uint32_t claimed) {
  OpenImage image(path_);
  CardDirEntry entry;
  if (!image) return *this;
  if (McLookup(save.c_str(), file, &entry) != 0) {
    ADD_FAILURE() << "no entry " << save << "/" << (file ? file : "");
    return *this;
  }
  ChangeEntry(entry, [&](BYTE* p) { McSetEntryLength(p, claimed); });
  return *this;
}

std::vector<uint8_t> CardImageBuilder::ReadFile(const std::string& save, const std::string& name) const {
  std::vector<uint8_t> data;
  OpenImage image(path_);
  CardDirEntry entry;
  if (!image) return data;
  if (McLookup(save.c_str(), name.c_str(), &entry) != 0 || McReadFileData(entry, &data) != 0)
    ADD_FAILURE() << "cannot read " << save << "/" << name;
  return data;
}

std::vector<std::string> CardImageBuilder::List(const std::string& save) const {
  std::vector<std::string> names;
  OpenImage image(path_);
  std::vector<CardDirEntry> entries;
  if (image && McListEntries(save.empty() ? nullptr : save.c_str(), &entries) == 0)
    for (const CardDirEntry& e : entries) names.emplace_back(e.name, strnlen(e.name, sizeof e.name));
  return names;
}

std::map<std::string, std::vector<uint8_t>> CardImageBuilder::Files() const {
  std::map<std::string, std::vector<uint8_t>> files;
  OpenImage image(path_);
  if (!image) return files;
  EXPECT_EQ(McCheckCard(), std::vector<std::string>{}) << path_;
  std::vector<CardDirEntry> saves;
  McListEntries(nullptr, &saves);
  for (const CardDirEntry& s : saves) {
    std::vector<CardDirEntry> entries;
    McListEntries(s.name, &entries);
    for (const CardDirEntry& e : entries) {
      std::vector<uint8_t> data;
      EXPECT_EQ(McReadFileData(e, &data), 0) << s.name << "/" << e.name;
      // emplace gives false when the key is already there, so a name listed twice is a failure and
      // keeps its first bytes.
      EXPECT_TRUE(files.emplace(std::string(s.name) + "/" + e.name, data).second) << s.name << "/" << e.name << " twice";
    }
  }
  return files;
}

std::vector<uint8_t> IconSysBytes(const std::string& title, const std::string& list, const std::string& copy,
                                  const std::string& del, size_t size) {
  // The buffer is at least 452 bytes while the strings are copied, so the copies at 388 and
  // earlier land in it. The resize then cuts it to size: a size of 200 keeps only the first 8
  // bytes of the title and none of the icon names.
  std::vector<uint8_t> b(std::max<size_t>(size, 452), 0);
  std::copy(title.begin(), title.end(), b.begin() + 192);
  std::copy(list.begin(), list.end(), b.begin() + 260);
  std::copy(copy.begin(), copy.end(), b.begin() + 324);
  std::copy(del.begin(), del.end(), b.begin() + 388);
  b.resize(size);
  return b;
}

const std::vector<uint8_t>& CardMadeOnce(const std::string& name, const std::function<void(const std::string& path)>& make) {
  // Built cards are kept for the whole test program, keyed by name; a later call with the same
  // name returns the kept bytes and never calls make.
  static std::map<std::string, std::vector<uint8_t>> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::filesystem::path dir = MakeTempDir("card-once");
  make((dir / "card.ps2").string());
  std::vector<uint8_t> bytes = ReadFileBytes(dir / "card.ps2");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // A build that leaves no bytes is not kept, so the next call with that name builds again; this
  // call gets a shared empty vector.
  if (bytes.empty()) {
    ADD_FAILURE() << "no card " << name << " was made";
    static const std::vector<uint8_t> none;
    return none;
  }
  return made.emplace(name, std::move(bytes)).first->second;
}

void PutCardImage(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The bytes go to a sibling file first and are renamed over path, so path holds either its old
  // bytes or all the new ones; the stream closes at the end of the block, before the rename.
  const std::string fresh = path + ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) ADD_FAILURE() << "cannot write " << fresh;
  }
  std::error_code ec;
  std::filesystem::rename(fresh, path, ec);
  if (ec) ADD_FAILURE() << "cannot put the card at " << path << ": " << ec.message();
}
