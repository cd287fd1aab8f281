// The save database and save archives: load, list, import, archive write-out,
// deletion, compaction and the reads of check-out. A refused file changes
// nothing; what the program writes loads whole again and keeps every record
// it did not mean to drop.
#include <cstring>
#include <set>
#include <string>

#include "database/save_file_builder.h"
#include "fuzz_support.h"

namespace {

FuzzView* g_view = nullptr;

std::string Db() { return g_view->Path("datacv/cheats.db"); }

std::vector<SaveRecordHeader> Records() { return std::vector<SaveRecordHeader>(g_dbIndex, g_dbIndex + g_dbCount); }

// The same record wherever it stands and however it is marked.
bool Same(SaveRecordHeader a, SaveRecordHeader b) {
  a.offset = b.offset = 0;
  a.mark = b.mark = 0;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Loads the index; true when the file was whole (no message).
bool Load() {
  size_t shown = g_view->host.messages.size();
  g_view->view->LoadDatabaseHeaders();
  FUZZ_CHECK(g_dbCount >= 0 && g_dbCount <= DB_MAX_RECORDS);
  return g_view->host.messages.size() == shown;
}

// Every listed record reads as check-out reads it: its stored files fill its length.
void CheckOutReads() {
  for (int i = 0; i < g_dbCount; ++i) {
    FILE* db = g_view->view->OpenDatabaseRecord(&g_dbIndex[i]);
    FUZZ_CHECK(db != nullptr);
    long length = SAVE_RECORD_HEADER_SIZE;
    for (int f = 0; f < g_dbIndex[i].fileCount; ++f) {
      CardItem file;
      FUZZ_CHECK(std::fread(&file, sizeof file, 1, db) == 1);
      length += CARD_ITEM_SIZE + static_cast<long>(file.entry.length);
      FUZZ_CHECK(length <= g_dbIndex[i].length);
      FUZZ_CHECK(std::fseek(db, static_cast<long>(file.entry.length), SEEK_CUR) == 0);
    }
    FUZZ_CHECK(length == g_dbIndex[i].length);
    g_view->view->CloseFile(db);
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The database page has a row per record.
void ListPage() {
  std::string page = g_view->Path("webcv/manage/manage.htm");
  g_view->view->BuildManagePage(page.c_str());
  FUZZ_CHECK(Count(ReadFileText(page), "value=\"MCDAT") == static_cast<size_t>(g_dbCount));
}

// An archive: refused with cheats.db as it was, or added after the records there.
void Import(const Bytes& archive) {
  std::string path = g_view->Path("in.lmx");
  WriteWholeFile(path, archive);
  bool whole = Load();
  std::vector<SaveRecordHeader> before = Records();
  Bytes db = ReadFileBytes(Db());
  BOOL duplicates;
  if (!g_view->view->ImportSaveArchive(path.c_str(), &duplicates)) {
    FUZZ_CHECK(ReadFileBytes(Db()) == db);
    return;
  }
  FUZZ_CHECK(whole);
  FUZZ_CHECK(Load());
  std::vector<SaveRecordHeader> after = Records();
  FUZZ_CHECK(after.size() >= before.size());
  for (size_t i = 0; i < before.size(); ++i) FUZZ_CHECK(Same(before[i], after[i]));
}

// The marked records written out load whole as a database of their own.
void WriteArchive(uint32_t marks) {
  if (!Load()) return;
  size_t marked = 0;
  for (int i = 0; i < g_dbCount; ++i) {
    if (i < 32 && (marks >> i & 1)) g_dbIndex[i].mark = 1;
    if (g_dbIndex[i].mark) ++marked;
  }
  std::string path = g_view->Path("out.lmx");
  if (!g_view->view->WriteSaveArchive(path.c_str())) return;
  Bytes db = ReadFileBytes(Db());
  std::filesystem::copy_file(path, Db(), std::filesystem::copy_options::overwrite_existing);
  FUZZ_CHECK(Load());
  FUZZ_CHECK(static_cast<size_t>(g_dbCount) == marked);
  CheckOutReads();
  WriteWholeFile(Db(), db);
}

// Deleting positions: refused with cheats.db as it was, or exactly those
// records gone, with the records marked deleted on disk.
void Delete(const std::vector<int>& positions) {
  if (!Load()) return;
  std::vector<SaveRecordHeader> before = Records();
  Bytes db = ReadFileBytes(Db());
  if (!g_view->view->DeleteDatabaseRecords(positions.data(), static_cast<int>(positions.size()))) {
    FUZZ_CHECK(ReadFileBytes(Db()) == db);
    return;
  }
  std::set<int> dropped(positions.begin(), positions.end());
  FUZZ_CHECK(Load());
  std::vector<SaveRecordHeader> after = Records();
  size_t k = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (dropped.count(static_cast<int>(i)) || before[i].mark == 1) continue;
    FUZZ_CHECK(k < after.size() && Same(before[i], after[k]));
    ++k;
  }
  FUZZ_CHECK(k == after.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzRun();
  g_view = new FuzzView();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::filesystem::remove(Db());
  bool present = in.ConsumeBool();
  Bytes db = TakePiece(in, 65536);
  Bytes archive = TakePiece(in, 65536);
  uint32_t marks = in.ConsumeIntegral<uint32_t>();
  std::vector<int> positions(in.ConsumeIntegralInRange(0, 3));
  for (int& p : positions) p = in.ConsumeIntegralInRange(-1, 40);
  if (present) WriteWholeFile(Db(), db);
  g_view->host.messages.clear();

  if (Load()) CheckOutReads();
  ListPage();
  Import(archive);
  if (Load()) CheckOutReads();
  WriteArchive(marks);
  Delete(positions);
  if (Load()) {
    CheckOutReads();
    std::vector<SaveRecordHeader> before = Records();
    if (g_view->view->CompactDatabase() == 0) {
      FUZZ_CHECK(Load());
      std::vector<SaveRecordHeader> after = Records();
      size_t k = 0;
      for (const SaveRecordHeader& h : before)
        if (h.mark != 1) FUZZ_CHECK(k < after.size() && Same(h, after[k++]));
    }
  }
  return 0;
}
