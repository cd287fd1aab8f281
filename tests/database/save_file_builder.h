// Builds and reads save-database and archive files byte for byte, and puts
// saves into the card directory model, for the save-database tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

using Bytes = std::vector<uint8_t>;

// One stored file of a save: its name and its exact bytes, used by both RecordPlan and
// CardSaveSpec.
struct StoredFileSpec {
  std::string name;
  Bytes data;
};

// Input for one record of BuildSaveFile; MakeHeader copies totalSize, mode and mark into the
// header unchanged, and created defaults to the same stamp as CardSaveSpec.
struct RecordPlan {
  std::string folder;
  std::string title;
  std::string name;
  std::string desc;
  CardTimeStamp created{0, 1, 2, 3, 4, 5, 2003};
  std::vector<StoredFileSpec> files;
  int32_t totalSize = 0;
  uint32_t mode = 0x2784;
  int16_t mark = 0;
};

// Zero-fills the whole field, then copies at most width - 1 bytes, so the field always ends in a
// NUL; for example width 4 and "ABCDE" give "ABC\0".
inline void PutText(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// The header is zeroed first, so offset stays 0 here and BuildSaveFile sets it.
inline SaveRecordHeader MakeHeader(const RecordPlan& plan) {
  SaveRecordHeader h;
  std::memset(&h, 0, sizeof h);
  h.headerSize = SAVE_RECORD_HEADER_SIZE;
  h.fileCount = static_cast<int16_t>(plan.files.size());
  int32_t length = SAVE_RECORD_HEADER_SIZE;
  // length covers the header plus, per file, one CARD_ITEM_SIZE item and its data; two files of 10
  // and 20 bytes give SAVE_RECORD_HEADER_SIZE + 2 * CARD_ITEM_SIZE + 30.
  for (const auto& f : plan.files) length += CARD_ITEM_SIZE + static_cast<int32_t>(f.data.size());
  h.length = length;
  h.mark = plan.mark;
  PutText(h.name, sizeof h.name, plan.name);
  PutText(h.desc, sizeof h.desc, plan.desc);
  PutText(h.save.entry.name, sizeof h.save.entry.name, plan.folder);
  PutText(h.save.title, sizeof h.save.title, plan.title);
  h.save.entry.created = plan.created;
  h.save.entry.mode = plan.mode;
  // The entry length is the file count plus 2, the same rule AddCardSave uses for the card
  // directory entry.
  h.save.entry.length = static_cast<uint32_t>(plan.files.size() + 2);
  h.save.totalSize = plan.totalSize;
  return h;
}

// Copies the raw bytes in host byte order, so counts and headers land exactly as they sit in
// memory.
inline void Append(Bytes* out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + n);
}

// A well-formed file: count, then the records with their offsets in place.
inline Bytes BuildSaveFile(const std::vector<RecordPlan>& records) {
  Bytes out;
  uint32_t count = static_cast<uint32_t>(records.size());
  Append(&out, &count, 4);
  for (const auto& plan : records) {
    SaveRecordHeader h = MakeHeader(plan);
    // offset is the header's own position in the output, so the first record gets 4, just past the
    // count.
    h.offset = static_cast<int32_t>(out.size());
    Append(&out, &h, sizeof h);
    for (const auto& f : plan.files) {
      CardItem item;
      std::memset(&item, 0, sizeof item);
      item.recSize = CARD_ITEM_SIZE;
      PutText(item.entry.name, sizeof item.entry.name, f.name);
      item.entry.length = static_cast<uint32_t>(f.data.size());
      item.entry.mode = 0x1784;
      Append(&out, &item, sizeof item);
      Append(&out, f.data.data(), f.data.size());
    }
  }
  return out;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadBytes(const std::string& path) { return ReadFileBytes(path); }

struct ParsedFile {
  CardItem item;
  Bytes data;
};
struct ParsedRecord {
  SaveRecordHeader header;
  // Byte position of the record's header, which is what BuildSaveFile stores in offset.
  long at;  // position in the file
  std::vector<ParsedFile> files;
};

// Reads a file by its layout; a failed expectation marks a broken layout.
inline std::vector<ParsedRecord> ParseSaveFile(const Bytes& bytes) {
  std::vector<ParsedRecord> records;
  EXPECT_GE(bytes.size(), 4u);
  if (bytes.size() < 4) return records;
  uint32_t count;
  std::memcpy(&count, bytes.data(), 4);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    ParsedRecord r;
    r.at = static_cast<long>(pos);
    EXPECT_LE(pos + sizeof r.header, bytes.size());
    if (pos + sizeof r.header > bytes.size()) return records;
    std::memcpy(&r.header, bytes.data() + pos, sizeof r.header);
    size_t at = pos + sizeof r.header;
    for (int f = 0; f < r.header.fileCount; ++f) {
      ParsedFile file;
      // Each item's entry.length decides how many data bytes follow it before the next item.
      std::memcpy(&file.item, bytes.data() + at, sizeof file.item);
      at += sizeof file.item;
      file.data.assign(bytes.begin() + static_cast<long>(at),
                       bytes.begin() + static_cast<long>(at + file.item.entry.length));
      at += file.item.entry.length;
      r.files.push_back(file);
    }
    // The bytes actually walked must equal the header's length; pos then advances by the stated
    // length, so a wrong length also shifts every later record.
    EXPECT_EQ(static_cast<long>(at - pos), long{r.header.length}) << "record " << i;
    pos += static_cast<size_t>(r.header.length);
    records.push_back(r);
  }
  // Every byte must belong to a record; leftovers after the last one fail here.
  EXPECT_EQ(pos, bytes.size()) << "bytes after the last record";
  return records;
}

inline std::string FolderOf(const ParsedRecord& r) { return r.header.save.entry.name; }

// One card save with its files in the directory model.
struct CardSaveSpec {
  std::string folder;
  std::string title;
  std::vector<StoredFileSpec> files;
  CardTimeStamp created{0, 1, 2, 3, 4, 5, 2003};
  int32_t totalSize = 0;
};

inline CardItem* AddCardSave(CLumioView* view, const CardSaveSpec& plan) {
  // AddCardItem and FillChildFromEntry take their input from the global g_cardEntry, so it is
  // rebuilt before each call.
  std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
  PutText(g_cardEntry.name, sizeof g_cardEntry.name, plan.folder);
  g_cardEntry.length = static_cast<uint32_t>(plan.files.size() + 2);
  g_cardEntry.mode = 0x2784;
  g_cardEntry.created = plan.created;
  view->AddCardItem();
  // AddCardItem appends to g_cardItems, so the new save is the last one.
  CardItem* save = g_cardItems[g_cardItemCount - 1];
  PutText(save->title, sizeof save->title, plan.title);
  save->totalSize = plan.totalSize;
  CardItem** slots = AllocCardItemChildren(save, static_cast<int>(plan.files.size()));
  for (size_t i = 0; i < plan.files.size(); ++i) {
    std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
    PutText(g_cardEntry.name, sizeof g_cardEntry.name, plan.files[i].name);
    g_cardEntry.length = static_cast<uint32_t>(plan.files[i].data.size());
    g_cardEntry.mode = 0x1784;
    // Each child is a zeroed heap CardItem, filled from the g_cardEntry set just above.
    slots[i] = view->FillChildFromEntry(static_cast<CardItem*>(std::calloc(1, sizeof(CardItem))));
  }
  // childCount is set only after all slots are filled.
  save->childCount = static_cast<int32_t>(plan.files.size());
  return save;
}

// A repeatable pattern, seed + 7·i wrapping at 256; seed 250 gives 250, 1, 8, ….
inline Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Queues the device's answers when a check-in or the pictures page makes sure that the
// card is the one read and the save as read: the root listing of the saves read, then
// the listing of the save's folder.
inline void QueueSaveOnCard(ScriptedPipe* pipe, const CardItem* save) {
  RememberCardRead(CardReadKind::kReadable);
  // Each reply is a verdict of 0 followed by a big-endian status and the raw entry bytes.
  auto queueEntry = [&](uint32_t status, const CardDirEntry& entry) {
    Bytes reply = ScriptedPipe::BigEndian(status);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    reply.insert(reply.end(), bytes, bytes + sizeof entry);
    pipe->QueueVerdict(0);
    pipe->QueueReply(reply);
  };
  // The root listing sends every save in g_cardItems in order, then a closing reply with status
  // 0xFFFFFFFD and an empty entry; the save's own folder listing follows in the same form.
  for (int k = 0; k < g_cardItemCount; ++k) queueEntry(0, g_cardItems[k]->entry);
  queueEntry(0xFFFFFFFD, CardDirEntry{});
  CardItem** children = CardItemChildren(save);
  for (int j = 0; j < save->childCount; ++j) queueEntry(0, children[j]->entry);
  queueEntry(0xFFFFFFFD, CardDirEntry{});
}
