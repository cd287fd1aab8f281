// A card image, damaged by the input in its superblock, FAT, directory and
// data pages, served by the virtual device and worked on as the card-image
// tool does: list, read, delete, add. The device answers every command, the
// image never grows, and on a sound card (one that passes the card-image tool's
// check) every change keeps it sound and leaves every other file as
// it was and what was added reads back. A journal beside it, made for it or
// not, never grows it or changes it.
#include <cstring>
#include <map>
#include <string>

#include "emulator/emulator.h"
#include "card_journal_bytes.h"
#include "fuzz_support.h"
#include "virtual_device_fixture.h"

namespace {

VirtualDeviceHarness* g_rig = nullptr;
std::vector<uint8_t> g_base;  // a sound card with saves, files and an empty file
constexpr size_t kMaxEntries = 4096;
constexpr uint32_t kMaxRead = 1 << 20;

long ImageSize() { return FileSizeOf(g_rig->CardPath()); }

// One command with its arguments; the device must take our sum.
void Command(BYTE code, const std::vector<BYTE>& args) {
  SendCommand(code);
  for (BYTE b : args) SendByte(b);
  FUZZ_CHECK(EndSend() == 0);
  FUZZ_CHECK(!g_bCommError);
}

std::vector<BYTE> NameField(const std::string& name, size_t size) {
  std::vector<BYTE> f(size, 0);
  std::memcpy(f.data(), name.data(), std::min(name.size(), size - 1));
  return f;
}

std::vector<BYTE> EntryArgs(const CardDirEntry& e) {
  const auto* p = reinterpret_cast<const BYTE*>(&e);
  return std::vector<BYTE>(p, p + sizeof e);
}

uint32_t Status() {
  uint32_t status = ReceiveLong();
  FUZZ_CHECK(VerifyReceiveChecksum() == 0);
  FUZZ_CHECK(!g_bCommError);
  return status;
}

std::string Name(const CardDirEntry& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }
bool IsDir(const CardDirEntry& e) { return (e.mode & MC_XMODE_DIR) != 0; }
// A name as a 32-byte name field carries it.
std::string Trimmed(const std::string& name) { return std::string(name.c_str(), strnlen(name.c_str(), 31)); }
bool IsDots(const CardDirEntry& e) { return Name(e) == "." || Name(e) == ".."; }

// The card's operations, through the device or on the image in place.
struct Card {
  virtual ~Card() = default;
  virtual std::vector<CardDirEntry> List(const std::string& dir) = 0;
  // False when the file could not be read.
  virtual bool Read(const CardDirEntry& e, std::vector<BYTE>* data) = 0;
  // The command's status: 0 when it was done.
  virtual uint32_t Delete(const CardDirEntry& e) = 0;
  virtual uint32_t RemoveDir(const CardDirEntry& e) = 0;
  virtual uint32_t Add(const CardDirEntry& parent, const std::string& name, const std::vector<BYTE>& data) = 0;
  virtual uint32_t CreateDir(const std::string& name) = 0;
  // The card passes the card-image tool's check.
  virtual bool Sound() = 0;
};

bool ImageSound() { return CardImageSound(g_rig->CardPath()); }

// The host's commands to the virtual device.
struct DeviceCard : Card {
  std::vector<CardDirEntry> List(const std::string& dir) override {
    std::vector<CardDirEntry> entries;
    BYTE code = CMD_FIND_FIRST;
    for (;;) {
      Command(code, code == CMD_FIND_FIRST ? NameField(dir, 64) : std::vector<BYTE>());
      code = CMD_FIND_NEXT;
      uint32_t status = ReceiveLong();
      CardDirEntry e;
      auto* p = reinterpret_cast<BYTE*>(&e);
      for (size_t i = 0; i < sizeof e; ++i) p[i] = ReceiveByte();
      FUZZ_CHECK(VerifyReceiveChecksum() == 0);
      if (status != 0) return entries;
      entries.push_back(e);
      FUZZ_CHECK(entries.size() <= kMaxEntries);
    }
  }
  // A wrong sum tells that the file could not be read.
  bool Read(const CardDirEntry& e, std::vector<BYTE>* data) override {
    Command(CMD_READ_FILE, EntryArgs(e));
    data->resize(e.length);
    for (BYTE& b : *data) b = ReceiveByte();
    FUZZ_CHECK(!g_bCommError);
    return VerifyReceiveChecksum() == 0;
  }
  uint32_t Delete(const CardDirEntry& e) override {
    Command(CMD_DELETE_FILE, EntryArgs(e));
    return Status();
  }
  uint32_t RemoveDir(const CardDirEntry& e) override {
    Command(CMD_REMOVE_DIR, EntryArgs(e));
    return Status();
  }
  uint32_t Add(const CardDirEntry& parent, const std::string& name, const std::vector<BYTE>& data) override {
    SendCommand(CMD_ADD_FILE);
    for (BYTE b : EntryArgs(parent)) SendByte(b);
    for (BYTE b : NameField(name, 32)) SendByte(b);
    SendLong(static_cast<uint32_t>(data.size()));
    for (BYTE b : data) SendByte(b);
    FUZZ_CHECK(EndSend() == 0);
    return Status();
  }
  uint32_t CreateDir(const std::string& name) override {
    Command(CMD_CREATE_DIR, NameField(name, 32));
    return Status();
  }
  // The image is checked while the device is stopped, as the tool would find it.
  bool Sound() override {
    g_rig->Stop();
    bool sound = ImageSound();
    g_rig->Start();
    return sound;
  }
};

// The card file system on the image, as the card-image tool calls it.
struct ToolCard : Card {
  std::vector<CardDirEntry> List(const std::string& dir) override {
    std::vector<CardDirEntry> entries;
    McListEntries(dir.empty() ? nullptr : dir.c_str(), &entries);
    FUZZ_CHECK(entries.size() <= kMaxEntries);
    return entries;
  }
  bool Read(const CardDirEntry& e, std::vector<BYTE>* data) override { return McReadFileData(e, data) == 0; }
  uint32_t Delete(const CardDirEntry& e) override { return static_cast<uint32_t>(McDeleteFile(&e)); }
  uint32_t RemoveDir(const CardDirEntry& e) override { return static_cast<uint32_t>(McRemoveDir(&e)); }
  uint32_t Add(const CardDirEntry& parent, const std::string& name, const std::vector<BYTE>& data) override {
    CardDirEntry p = parent;
    return static_cast<uint32_t>(McAddFile(&p, Trimmed(name).c_str(), data.data(),
                                           static_cast<uint32_t>(data.size())));
  }
  uint32_t CreateDir(const std::string& name) override {
    return static_cast<uint32_t>(McCreateDir(Trimmed(name).c_str()));
  }
  bool Sound() override { return ImageSound(); }
};

struct CardView {
  std::vector<CardDirEntry> saves;
  std::map<std::string, std::vector<CardDirEntry>> files;  // by save name
  std::map<std::string, std::vector<BYTE>> bytes;          // "save/file", read whole and sound
};

// withBytes: every file that can be read is read too.
CardView ReadAll(Card& card, bool withBytes) {
  CardView v;
  for (const CardDirEntry& s : card.List("")) {
    if (!IsDir(s) || IsDots(s)) continue;
    v.saves.push_back(s);
    for (const CardDirEntry& f : card.List(Name(s))) {
      if (IsDir(f) || IsDots(f)) continue;
      v.files[Name(s)].push_back(f);
      std::vector<BYTE> data;
      if (withBytes && f.length <= kMaxRead && card.Read(f, &data)) v.bytes[Name(s) + "/" + Name(f)] = data;
    }
  }
  return v;
}

// The files of a sound card that a change did not touch read as before.
void CheckOthersKept(const CardView& before, const CardView& after, const std::string& touched) {
  for (const auto& [path, data] : before.bytes) {
    if (path == touched || path.rfind(touched + "/", 0) == 0) continue;
    auto it = after.bytes.find(path);
    FUZZ_CHECK(it != after.bytes.end());
    FUZZ_CHECK(it->second == data);
  }
}

void ApplyPatches(FuzzedDataProvider& in, std::vector<uint8_t>* image) {
  int patches = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < patches; ++i) {
    size_t page = in.ConsumeIntegralInRange<size_t>(0, 255);
    size_t at = page * CARD_PAGE_SIZE + in.ConsumeIntegralInRange<size_t>(0, CARD_PAGE_SIZE - 1);
    std::vector<uint8_t> bytes = TakePiece(in, 64);
    for (size_t k = 0; k < bytes.size() && at + k < image->size(); ++k) (*image)[at + k] = bytes[k];
  }
}

// Now and then a journal beside the card, as a kill leaves it or not: bytes of the
// input, or a journal made for this card whose pages are the card's own (replaying
// it changes nothing) or lie anywhere past it, whole or with one byte changed.
// None of them may write a page that is not the card's or change the card.
bool WriteJournal(FuzzedDataProvider& in, const std::vector<uint8_t>& image) {
  const int kind = in.ConsumeIntegralInRange(0, 7);
  if (kind > 2) return false;
  std::vector<uint8_t> journal;
  if (kind == 0) {
    journal = TakePiece(in, 4096);
  } else {
    JournalPages pages;
    const int count = in.ConsumeIntegralInRange(1, 3);
    const uint32_t imagePages = static_cast<uint32_t>(image.size() / CARD_PAGE_SIZE);
    for (int i = 0; i < count; ++i) {
      uint32_t page = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 255) : in.ConsumeIntegral<uint32_t>();
      std::vector<uint8_t> bytes(CARD_PAGE_SIZE, 0xFF);
      if (page < imagePages)
        bytes.assign(image.begin() + size_t{page} * CARD_PAGE_SIZE, image.begin() + size_t{page + 1} * CARD_PAGE_SIZE);
      pages.emplace_back(page, bytes);
    }
    journal = CardJournalBytes(image, pages);
    if (kind == 2) {
      journal.resize(journal.size() - 4);
      journal[in.ConsumeIntegralInRange<size_t>(0, journal.size() - 1)] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
      journal = WithJournalCrc(journal);
    }
  }
  return WriteWholeFile(g_rig->CardPath() + ".journal", journal);
}

template <typename T>
const T& Pick(FuzzedDataProvider& in, const std::vector<T>& v) {
  return v[in.ConsumeIntegralInRange<size_t>(0, v.size() - 1)];
}

// Deletions, removals, additions and new saves as the input picks them.
void Change(Card& card, FuzzedDataProvider& in, bool sound) {
  long size = ImageSize();
  CardView view = ReadAll(card, true);
  int changes = in.ConsumeIntegralInRange(1, 4);
  for (int c = 0; c < changes && in.remaining_bytes() > 0; ++c) {
    int kind = view.saves.empty() ? 3 : in.ConsumeIntegralInRange(0, 3);
    std::string touched;
    std::vector<BYTE> added;
    uint32_t status;
    if (kind == 0) {
      const CardDirEntry& s = Pick(in, view.saves);
      const auto& files = view.files[Name(s)];
      if (files.empty()) continue;
      const CardDirEntry& f = Pick(in, files);
      touched = Name(s) + "/" + Name(f);
      status = card.Delete(f);
    } else if (kind == 1) {
      const CardDirEntry& s = Pick(in, view.saves);
      touched = Name(s);
      status = card.RemoveDir(s);
    } else if (kind == 2) {
      const CardDirEntry& s = Pick(in, view.saves);
      std::string name = in.ConsumeRandomLengthString(12);
      added.resize(in.ConsumeIntegralInRange<size_t>(0, 2100));
      for (size_t i = 0; i < added.size(); ++i) added[i] = static_cast<BYTE>(i * 13 + c);
      touched = Name(s) + "/" + Trimmed(name);
      status = card.Add(s, name, added);
    } else {
      std::string name = in.ConsumeRandomLengthString(12);
      touched = Trimmed(name);
      status = card.CreateDir(name);
    }
    FUZZ_CHECK(ImageSize() == size);
    if (sound) FUZZ_CHECK(card.Sound());
    // A damaged card is read whole once; after a change only its listing is taken.
    CardView after = ReadAll(card, sound);
    if (sound && status == 0) {
      CheckOthersKept(view, after, touched);
      if (kind == 2) {
        auto it = after.bytes.find(touched);
        FUZZ_CHECK(it != after.bytes.end() && it->second == added);
      }
    }
    view = after;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzRun();
  ResetAllModuleState();
  g_rig = new VirtualDeviceHarness(true);
  CardStamp stamp;
  g_rig->Card()
      .AddSave("BASLUS-20001", stamp)
      .AddFile("BASLUS-20001", "icon.sys", std::vector<uint8_t>(100, 7), stamp)
      .AddFile("BASLUS-20001", "DATA", std::vector<uint8_t>(1100, 9), stamp)
      .AddFile("BASLUS-20001", "EMPTY", {}, stamp)
      .AddSave("BESLES-30002", stamp)
      .AddFile("BESLES-30002", "SAVE0", std::vector<uint8_t>(100, 5), stamp);
  g_base = ReadFileBytes(g_rig->CardPath());
  FUZZ_CHECK(ImageSound());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<uint8_t> image = g_base;
  ApplyPatches(in, &image);
  std::filesystem::remove(g_rig->CardPath() + ".journal");
  std::filesystem::remove(g_rig->CardPath() + ".journal.refused");
  WriteWholeFile(g_rig->CardPath(), image);
  const bool journal = WriteJournal(in, image);
  ResetAllModuleState();
  bool sound = image == g_base || ImageSound();
  // Most inputs go to the file system in place; the device's byte channel is slow.
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    g_rig->Start();
    DeviceCard card;
    Change(card, in, sound);
    g_rig->Stop();
    FUZZ_CHECK(ImageSize() == static_cast<long>(image.size()));
  } else {
    long size = ImageSize();
    const int opened = McOpenImage(g_rig->CardPath().c_str());
    FUZZ_CHECK(!journal || ReadFileBytes(g_rig->CardPath()) == image);
    if (opened == 0) {
      ToolCard card;
      Change(card, in, sound);
    }
    McCloseImage();
    FUZZ_CHECK(ImageSize() == size);
  }
  return 0;
}
