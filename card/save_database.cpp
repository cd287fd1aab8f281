// The save database cheats.db, its check-in work copy cheats2.db, compaction
// and the save archives that share its layout.
//
// Files are checked before they are used: a record must lie where its offset
// says, its stored files must fill its length exactly and the file must end
// with its last counted record. A database file is only ever replaced by a
// complete new file that is on disk before it is renamed over the old one.

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/lumio_view.h"

static_assert(std::endian::native == std::endian::little, "records are stored as little-endian memory images");

SaveRecordHeader* g_dbIndex = nullptr;
int g_dbCount = 0;

namespace {
const char* const kCaption = "Corvane";
const char* const kDatabaseName = "cheats.db";
const char* const kWorkName = "cheats2.db";

const char* const kDamagedDatabaseMessage =
    "The save database (cheats.db) is damaged. It is left as it is: only the saves before the damaged part "
    "are listed, and none can be added or deleted.";
const char* const kDamagedWorkCopyMessage =
    "The check-in work copy (cheats2.db) is damaged, so the checked-in saves were not stored. The save "
    "database was not changed.";
// What could not be written, and what that left; the reason goes between them.
struct NotWritten {
  const char* what;
  const char* left;
};
constexpr NotWritten kWorkCopyNotWritten = {"The check-in work copy (cheats2.db)", " The save database was not changed."};
constexpr NotWritten kDatabaseNotWritten = {"The save database", " It was left as it was."};
constexpr NotWritten kArchiveNotWritten = {"The archive", ""};
const char* const kDatabaseFullMessage =
    "The save database is full (at most 1000 saves), so the saves that did not fit were not added.";
const char* const kDatabaseChangedMessage =
    "The save database has changed since its page was shown. Please show the page again and reselect.";
const char* const kNotTheCardRead =
    "the memory card in port 0 is not the one that was read. Please read Memory card";
const char* const kDamagedArchiveMessage =
    "This file is damaged or is not a save archive. Nothing was imported.";

constexpr long kHeaderSize = SAVE_RECORD_HEADER_SIZE;
constexpr long kMaxFileOffset = INT32_MAX;  // offsets and lengths are 32-bit fields
constexpr size_t kCopyChunk = 1 << 20;

// Why a file could not be written, in the user's words.
std::string WriteErrorText(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full";
    case EACCES:
    case EPERM:
    case EROFS:
      return "its folder cannot be written to";
    default:
      return error ? std::strerror(error) : "the write failed";
  }
}

void ShowNotWritten(CLumioView* view, const NotWritten& message, int error) {
  const std::string text =
      std::string(message.what) + " could not be written (" + WriteErrorText(error) + ")." + message.left;
  view->MessageBox(text.c_str(), kCaption, MB_OK);
}

void ShowNotStored(CLumioView* view, const CardItem* save, const char* why) {
  const std::string text = std::string("The save \"") + std::string(save->title, strnlen(save->title, sizeof save->title)) +
                           "\" was not stored: " + why + ".";
  view->MessageBox(text.c_str(), kCaption, MB_OK);
}

std::string DataFilePath(const char* name) {
  return std::string(g_curDir) + "/" + kDataFolder + "/" + name;
}

bool ReadAt(FILE* f, long pos, void* out, size_t n) {
  return std::fseek(f, pos, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

long FileSize(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  return std::ftell(f);
}

// Copies n bytes from the current position of `from` to `to`. Write errors
// are left in `to`'s error flag for the final check.
bool CopyBytes(FILE* from, FILE* to, long n, std::vector<BYTE>* buffer) {
  if (buffer->empty()) buffer->resize(kCopyChunk);
  while (n > 0) {
    size_t chunk = n < static_cast<long>(buffer->size()) ? static_cast<size_t>(n) : buffer->size();
    if (std::fread(buffer->data(), 1, chunk, from) != chunk) return false;
    std::fwrite(buffer->data(), 1, chunk, to);
    n -= static_cast<long>(chunk);
  }
  return true;
}

bool HeaderFits(const SaveRecordHeader& header, long size, long pos) {
  const long length = header.length;
  return length >= kHeaderSize && length <= size - pos && header.offset == pos && header.fileCount >= 0;
}

// True when fileCount stored files fill a record body of n bytes exactly;
// dataLengthAt(at) gives the data length of the stored file at body offset at.
template <typename DataLengthAt>
bool FilesFillBody(long n, int fileCount, DataLengthAt dataLengthAt) {
  constexpr long lengthField = offsetof(CardItem, entry) + offsetof(CardDirEntry, length);
  long at = 0;
  for (int i = 0; i < fileCount; ++i) {
    uint32_t dataLength;
    if (n - at < CARD_ITEM_SIZE || !dataLengthAt(at + lengthField, &dataLength)) return false;
    at += CARD_ITEM_SIZE;
    if (static_cast<long>(dataLength) > n - at) return false;
    at += static_cast<long>(dataLength);
  }
  return at == n;
}

// Reads the header of the record that starts at pos and checks its length and offset.
bool ReadHeaderAt(FILE* f, long size, long pos, SaveRecordHeader* header) {
  return size - pos >= kHeaderSize && ReadAt(f, pos, header, sizeof *header) && HeaderFits(*header, size, pos);
}

// Checks the record that starts at pos and reads its header: its length and
// offset, and that its stored files fill it exactly. Reads only the headers.
bool CheckRecordAt(FILE* f, long size, long pos, SaveRecordHeader* header) {
  if (!ReadHeaderAt(f, size, pos, header)) return false;
  const long body = pos + kHeaderSize;
  return FilesFillBody(header->length - kHeaderSize, header->fileCount,
                       [&](long at, uint32_t* v) { return ReadAt(f, body + at, v, sizeof *v); });
}

// A heap block that grows to the largest record body read through it.
class BodyBuffer {
 public:
  BYTE* Get(long n) {
    const size_t want = n > 0 ? static_cast<size_t>(n) : 1;
    if (want > size_) {
      data_.reset(new (std::nothrow) BYTE[want]);
      size_ = data_ ? want : 0;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<BYTE[]> data_;
  size_t size_ = 0;
};

enum class RecordRead { kOk, kDamaged, kNoMemory };

// Reads the record that starts at pos whole, header and body, and checks it
// as CheckRecordAt does, from memory.
RecordRead ReadRecord(FILE* f, long size, long pos, SaveRecordHeader* header, BodyBuffer* buffer, BYTE** body) {
  if (!ReadHeaderAt(f, size, pos, header)) return RecordRead::kDamaged;
  const long n = header->length - kHeaderSize;
  *body = buffer->Get(n);
  if (!*body) return RecordRead::kNoMemory;
  if (std::fread(*body, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) return RecordRead::kDamaged;
  const BYTE* data = *body;
  const bool fills = FilesFillBody(n, header->fileCount, [&](long at, uint32_t* v) {
    std::memcpy(v, data + at, sizeof *v);
    return true;
  });
  return fills ? RecordRead::kOk : RecordRead::kDamaged;
}

// The same record: every header byte but the mark, which the index uses for selections.
bool SameRecord(const SaveRecordHeader& a, const SaveRecordHeader& b) {
  const auto* pa = reinterpret_cast<const BYTE*>(&a);
  const auto* pb = reinterpret_cast<const BYTE*>(&b);
  constexpr size_t markAt = offsetof(SaveRecordHeader, mark);
  constexpr size_t afterMark = markAt + sizeof(int16_t);
  return std::memcmp(pa, pb, markAt) == 0 && std::memcmp(pa + afterMark, pb + afterMark, kHeaderSize - afterMark) == 0;
}

bool RecordStillThere(FILE* db, long size, const SaveRecordHeader& entry, SaveRecordHeader* onDisk) {
  return CheckRecordAt(db, size, entry.offset, onDisk) && SameRecord(*onDisk, entry);
}

struct SaveFileWalk {
  long size = -1;
  uint32_t count = 0;
  int good = 0;        // records from the start that are whole and in place
  bool whole = false;  // all counted records are, and the file ends with the last
};

// Walks a database or archive from byte 4 by the records' lengths. The first
// maxHeaders good headers go to headers (when given).
SaveFileWalk WalkSaveFile(FILE* f, SaveRecordHeader* headers, int maxHeaders, uint32_t maxCount) {
  SaveFileWalk walk;
  walk.size = FileSize(f);
  if (walk.size < 4 || !ReadAt(f, 0, &walk.count, sizeof walk.count)) return walk;
  long pos = 4;
  SaveRecordHeader header;
  while (static_cast<uint32_t>(walk.good) < walk.count && CheckRecordAt(f, walk.size, pos, &header)) {
    if (headers && walk.good < maxHeaders) headers[walk.good] = header;
    pos += header.length;
    ++walk.good;
  }
  walk.whole = static_cast<uint32_t>(walk.good) == walk.count && pos == walk.size && walk.count <= maxCount;
  return walk;
}

// A file written whole under a temporary name beside its place and renamed
// over it only once it is complete and on disk, so a crash or a full disk
// leaves the old file or the new one.
class ReplacementFile {
 public:
  ReplacementFile(CLumioView* view, std::string path) : path_(std::move(path)) {}
  ~ReplacementFile() { Abandon(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  bool Open() {
    file_ = CreateTemporaryBeside(path_, &temp_);
    if (!file_) error_ = errno;
    return file_ != nullptr;
  }
  FILE* file() const { return file_; }
  // errno of the step that failed.
  int error() const { return error_; }

  bool Commit() {
    if (!file_) return false;
    const bool ok = CommitTemporary(file_, temp_, path_, !std::ferror(file_));
    if (!ok) error_ = errno;
    file_ = nullptr;
    return ok;
  }

  void Abandon() {
    if (!file_) return;
    CommitTemporary(file_, temp_, path_, false);
    file_ = nullptr;
  }

 private:
  std::string path_;
  std::string temp_;
  FILE* file_ = nullptr;
  int error_ = 0;
};

bool WriteCount(FILE* f, uint32_t count) {
  return std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(&count, sizeof count, 1, f) == 1;
}

// A new file holding a record count of 0 and no records. 0, or the errno of the failure.
int CreateEmptySaveFile(CLumioView* view, const std::string& path) {
  ReplacementFile file(view, path);
  if (file.Open() && WriteCount(file.file(), 0) && file.Commit()) return 0;
  return file.error() ? file.error() : EIO;
}

// Copies the whole of `from` (size bytes) into a replacement of path. 0, or the errno of the failure.
int ReplaceWithCopy(CLumioView* view, FILE* from, long size, const std::string& path) {
  ReplacementFile out(view, path);
  std::vector<BYTE> buffer;
  if (out.Open() && std::fseek(from, 0, SEEK_SET) == 0 && CopyBytes(from, out.file(), size, &buffer) && out.Commit())
    return 0;
  return out.error() ? out.error() : EIO;
}

bool IsDuplicateOf(const SaveRecordHeader& candidate, int count) {
  constexpr size_t createdAt = offsetof(CardItem, entry) + offsetof(CardDirEntry, created);
  constexpr size_t nameAt = offsetof(CardItem, entry) + offsetof(CardDirEntry, name);
  const auto* c = reinterpret_cast<const BYTE*>(&candidate.save);
  for (int i = 0; i < count; ++i) {
    const auto* e = reinterpret_cast<const BYTE*>(&g_dbIndex[i].save);
    if (std::memcmp(e + createdAt, c + createdAt, sizeof(CardTimeStamp)) == 0 &&
        std::memcmp(e + nameAt, c + nameAt, 32) == 0)
      return true;
  }
  return false;
}

// Rewrites cheats.db without the records marked deleted on disk and those at
// the given offsets. 0 when the new database is in place.
int CompactDropping(CLumioView* view, const std::set<long>& dropOffsets) {
  const std::string dbPath = DataFilePath(kDatabaseName);
  FILE* db = view->OpenFile(dbPath.c_str(), "rb");
  if (!db) return -1;
  // One pass: each record is checked as it is copied, and damage anywhere
  // abandons the new file, so the database is never replaced by less.
  const long size = FileSize(db);
  uint32_t count = 0;
  RecordRead state = size >= 4 && ReadAt(db, 0, &count, sizeof count) && count <= DB_MAX_RECORDS
                         ? RecordRead::kOk
                         : RecordRead::kDamaged;
  ReplacementFile out(view, dbPath);
  const bool opened = out.Open() && WriteCount(out.file(), 0);
  BodyBuffer buffer;
  uint32_t kept = 0;
  long pos = 4;
  long outPos = 4;
  for (uint32_t i = 0; opened && state == RecordRead::kOk && i < count; ++i) {
    SaveRecordHeader header;
    BYTE* body;
    state = ReadRecord(db, size, pos, &header, &buffer, &body);
    if (state != RecordRead::kOk) break;
    const long length = header.length;
    if (header.mark != 1 && dropOffsets.count(pos) == 0) {
      header.offset = static_cast<int32_t>(outPos);
      std::fwrite(&header, sizeof header, 1, out.file());
      std::fwrite(body, 1, static_cast<size_t>(length - kHeaderSize), out.file());
      outPos += length;
      ++kept;
    }
    pos += length;
  }
  if (opened && state == RecordRead::kOk && pos != size) state = RecordRead::kDamaged;
  view->CloseFile(db);
  if (state == RecordRead::kDamaged) {
    out.Abandon();
    view->MessageBox(kDamagedDatabaseMessage, kCaption, MB_OK);
    return -1;
  }
  if (!opened || state != RecordRead::kOk || !WriteCount(out.file(), kept) || !out.Commit()) {
    ShowNotWritten(view, kDatabaseNotWritten, out.error());
    return -1;
  }
  ListChanged();
  return 0;
}

void CopyText(char* to, size_t size, const char* from) {
  std::memset(to, 0, size);
  if (from) std::strncpy(to, from, size - 1);
}
}  // namespace

void ClaimSaveDatabaseFiles() {
  const std::string folder = std::string(g_curDir) + "/" + kDataFolder;
  ClaimOwnFile(folder, kDatabaseName, "the save database");
  ClaimOwnFile(folder, kWorkName, "the check-in work copy of the save database");
}

void CLumioView::LoadDatabaseHeaders() {
  g_dbCount = 0;
  if (!g_dbIndex) return;
  FILE* db = OpenFile(DataFilePath(kDatabaseName).c_str(), "rb");
  if (!db) return;
  const SaveFileWalk walk = WalkSaveFile(db, g_dbIndex, DB_MAX_RECORDS, DB_MAX_RECORDS);
  CloseFile(db);
  g_dbCount = walk.good < DB_MAX_RECORDS ? walk.good : DB_MAX_RECORDS;
  if (!walk.whole) MessageBox(kDamagedDatabaseMessage, kCaption, MB_OK);
}

int CLumioView::CopyDatabaseToWorkFile() {
  const std::string workPath = DataFilePath(kWorkName);
  FILE* db = OpenFile(DataFilePath(kDatabaseName).c_str(), "rb");
  if (!db) {
    // No database yet: the check-in starts from an empty one, never from a work
    // copy that a check-in left unfinished (its saves were not confirmed).
    if (const int error = CreateEmptySaveFile(this, workPath)) {
      ShowNotWritten(this, kWorkCopyNotWritten, error);
      return -1;
    }
    return 0;
  }
  const SaveFileWalk walk = WalkSaveFile(db, nullptr, 0, DB_MAX_RECORDS);
  bool ok = walk.whole;
  if (!ok) MessageBox(kDamagedDatabaseMessage, kCaption, MB_OK);
  if (ok) {
    if (const int error = ReplaceWithCopy(this, db, walk.size, workPath)) {
      ShowNotWritten(this, kWorkCopyNotWritten, error);
      ok = false;
    }
  }
  CloseFile(db);
  return ok ? 0 : -1;
}

int CLumioView::AppendSaveRecord(int saveIndex, const char* name, const char* desc) {
  if (saveIndex < 0 || saveIndex >= g_cardItemCount || !g_cardItems[saveIndex]) return 0;
  const std::string workPath = DataFilePath(kWorkName);
  if (FILE* existing = OpenFile(workPath.c_str(), "rb")) {
    CloseFile(existing);
  } else if (const int error = CreateEmptySaveFile(this, workPath)) {
    ShowNotWritten(this, kWorkCopyNotWritten, error);
    return 0;
  }
  FILE* work = OpenFile(workPath.c_str(), "r+b");
  if (!work) {
    ShowNotWritten(this, kWorkCopyNotWritten, errno);
    return 0;
  }
  const SaveFileWalk walk = WalkSaveFile(work, nullptr, 0, DB_MAX_RECORDS);
  CloseFile(work);
  if (!walk.whole) {
    MessageBox(kDamagedWorkCopyMessage, kCaption, MB_OK);
    return 0;
  }
  if (walk.count >= DB_MAX_RECORDS) {
    MessageBox(kDatabaseFullMessage, kCaption, MB_OK);
    return 0;
  }

  // Everything is read from the card before the work copy is touched, so a
  // failed transfer, which ends the program, leaves the work copy whole. The
  // save must be whole in the read, on the card read and as read (its files are
  // read by the places and lengths the read gave), and every read must be whole:
  // otherwise nothing is stored.
  CardItem* save = g_cardItems[saveIndex];
  // A file or a folder listing the directory read left out (an entry claiming more than
  // a card holds, say) would be missing from the stored save.
  if (std::string file; ReadLeftOutOfSave(save, &file)) {
    const std::string why = file.empty() ? "its list of files could not be read from the memory card"
                                         : "its file " + file + " could not be read whole from the memory card";
    ShowNotStored(this, save, why.c_str());
    return 0;
  }
  if (!SaveIsAsRead(this, save)) {
    ShowNotStored(this, save, kNotTheCardRead);
    return 0;
  }
  g_bCardReadFailed = 0;
  const bool haveIconNames = ReadIconSys(save) != 0;
  struct StoredFile {
    CardItem* item;
    std::unique_ptr<BYTE[]> data;
  };
  std::vector<StoredFile> files;
  long length = kHeaderSize;
  CardItem** children = CardItemChildren(save);
  const int childCount = save->childCount;
  for (int j = 0; children && j < childCount; ++j) {
    CardItem* child = children[j];
    if (!child || IsSaveIconFile(child->entry.name, haveIconNames)) continue;
    child->recSize = CARD_ITEM_SIZE;
    const uint32_t dataLength = child->entry.length;
    if (dataLength > CARD_MAX_FILE_BYTES) {
      ShowNotStored(this, save, "the memory card's directory is damaged");
      return 0;
    }
    length += CARD_ITEM_SIZE + static_cast<long>(dataLength);
    std::unique_ptr<BYTE[]> data(length + walk.size <= kMaxFileOffset ? new (std::nothrow) BYTE[dataLength + 1]()
                                                                        : nullptr);
    if (!data) {
      ShowNotWritten(this, kWorkCopyNotWritten, length + walk.size > kMaxFileOffset ? EFBIG : ENOMEM);
      return 0;
    }
    ReadCardFile(child, data.get());
    files.push_back({child, std::move(data)});
  }
  if (g_bCardReadFailed) {
    // A card changed under the reads fails them: say so rather than blame the reads.
    ShowNotStored(this, save, SaveIsAsRead(this, save) ? "its files could not be read whole from the memory card"
                                                        : kNotTheCardRead);
    return 0;
  }

  work = OpenFile(workPath.c_str(), "r+b");
  if (!work) {
    ShowNotWritten(this, kWorkCopyNotWritten, errno);
    return 0;
  }
  SaveRecordHeader header;
  std::memset(&header, 0, sizeof header);
  header.headerSize = SAVE_RECORD_HEADER_SIZE;
  header.fileCount = static_cast<int16_t>(files.size());
  header.length = static_cast<int32_t>(length);
  header.offset = static_cast<int32_t>(walk.size);
  CopyText(header.name, sizeof header.name, name);
  CopyText(header.desc, sizeof header.desc, desc);
  std::memcpy(&header.save, save, sizeof(CardItem));
  // The record goes in first and the count last: the count never names a record that is not there.
  bool ok = std::fseek(work, walk.size, SEEK_SET) == 0 && std::fwrite(&header, sizeof header, 1, work) == 1;
  for (const StoredFile& file : files) {
    ok = ok && std::fwrite(file.item, sizeof(CardItem), 1, work) == 1;
    const size_t dataLength = file.item->entry.length;
    ok = ok && std::fwrite(file.data.get(), 1, dataLength, work) == dataLength;
  }
  ok = ok && WriteCount(work, walk.count + 1) && std::fflush(work) == 0;
  const int error = ok ? 0 : errno;
  const int closed = CloseFile(work);
  if (!ok || closed != 0) {
    ShowNotWritten(this, kWorkCopyNotWritten, ok ? errno : error);
    return 0;
  }
  return closed;
}

int CLumioView::CopyWorkFileToDatabase() {
  FILE* work = OpenFile(DataFilePath(kWorkName).c_str(), "rb");
  if (!work) return 0;
  const SaveFileWalk walk = WalkSaveFile(work, nullptr, 0, DB_MAX_RECORDS);
  if (!walk.whole) {
    MessageBox(kDamagedWorkCopyMessage, kCaption, MB_OK);
  } else if (const int error = ReplaceWithCopy(this, work, walk.size, DataFilePath(kDatabaseName))) {
    ShowNotWritten(this, kDatabaseNotWritten, error);
  } else {
    ListChanged();
  }
  CloseFile(work);
  return 0;
}

BOOL CLumioView::IsDuplicateRecord(int candidate) {
  if (!g_dbIndex || candidate < 0 || candidate >= DB_MAX_RECORDS) return FALSE;
  return IsDuplicateOf(g_dbIndex[candidate], g_dbCount) ? TRUE : FALSE;
}

int CLumioView::CompactDatabase() { return CompactDropping(this, {}); }

BOOL CLumioView::DeleteDatabaseRecords(const int* positions, int count) {
  FILE* db = OpenFile(DataFilePath(kDatabaseName).c_str(), "rb");
  std::set<long> dropOffsets;
  bool inPlace = db != nullptr;
  const long size = db ? FileSize(db) : -1;
  for (int i = 0; inPlace && i < count; ++i) {
    const int n = positions[i];
    SaveRecordHeader onDisk;
    inPlace = n >= 0 && n < g_dbCount && RecordStillThere(db, size, g_dbIndex[n], &onDisk);
    if (inPlace) dropOffsets.insert(g_dbIndex[n].offset);
  }
  if (db) CloseFile(db);
  if (!inPlace) {
    MessageBox(kDatabaseChangedMessage, kCaption, MB_OK);
    return FALSE;
  }
  return CompactDropping(this, dropOffsets) == 0 ? TRUE : FALSE;
}

BOOL CLumioView::WriteSaveArchive(const char* path) {
  uint32_t count = 0;
  for (int i = 0; i < g_dbCount; ++i)
    if (g_dbIndex[i].mark) ++count;
  FILE* db = OpenFile(DataFilePath(kDatabaseName).c_str(), "rb");
  const long size = db ? FileSize(db) : -1;
  ReplacementFile out(this, path);
  const bool opened = out.Open() && WriteCount(out.file(), count);
  RecordRead state = db ? RecordRead::kOk : RecordRead::kDamaged;
  BodyBuffer buffer;
  long outPos = 4;
  for (int i = 0; opened && state == RecordRead::kOk && i < g_dbCount; ++i) {
    const SaveRecordHeader& entry = g_dbIndex[i];
    if (!entry.mark) continue;
    SaveRecordHeader header;
    BYTE* body;
    state = ReadRecord(db, size, entry.offset, &header, &buffer, &body);
    if (state == RecordRead::kOk && !SameRecord(header, entry)) state = RecordRead::kDamaged;
    if (state != RecordRead::kOk) break;
    const long length = header.length;
    header.offset = static_cast<int32_t>(outPos);
    std::fwrite(&header, sizeof header, 1, out.file());
    std::fwrite(body, 1, static_cast<size_t>(length - kHeaderSize), out.file());
    outPos += length;
  }
  for (int i = 0; i < g_dbCount; ++i) g_dbIndex[i].mark = 0;
  if (db) CloseFile(db);
  if (state == RecordRead::kDamaged) {
    out.Abandon();
    MessageBox(kDatabaseChangedMessage, kCaption, MB_OK);
    return FALSE;
  }
  if (!opened || state != RecordRead::kOk || !out.Commit()) {
    ShowNotWritten(this, kArchiveNotWritten, out.error());
    return FALSE;
  }
  return TRUE;
}

BOOL CLumioView::ImportSaveArchive(const char* path, BOOL* duplicates) {
  *duplicates = FALSE;
  FILE* archive = OpenFile(path, "rb");
  if (!archive) return FALSE;
  const SaveFileWalk archiveWalk = WalkSaveFile(archive, nullptr, 0, UINT32_MAX);
  if (!archiveWalk.whole) {
    CloseFile(archive);
    MessageBox(kDamagedArchiveMessage, kCaption, MB_OK);
    return FALSE;
  }
  const std::string dbPath = DataFilePath(kDatabaseName);
  FILE* db = OpenFile(dbPath.c_str(), "rb");
  SaveFileWalk dbWalk;
  if (db) {
    // The index is taken from the file that is extended, so the duplicate test sees what is there.
    dbWalk = WalkSaveFile(db, g_dbIndex, DB_MAX_RECORDS, DB_MAX_RECORDS);
    if (!dbWalk.whole) {
      CloseFile(db);
      CloseFile(archive);
      MessageBox(kDamagedDatabaseMessage, kCaption, MB_OK);
      return FALSE;
    }
  }
  const int countBefore = db ? static_cast<int>(dbWalk.count) : 0;
  g_dbCount = countBefore;

  ReplacementFile out(this, dbPath);
  std::vector<BYTE> buffer;
  bool ok = out.Open() && (db ? std::fseek(db, 0, SEEK_SET) == 0 && CopyBytes(db, out.file(), dbWalk.size, &buffer)
                              : WriteCount(out.file(), 0));
  long outPos = db ? dbWalk.size : 4;
  bool full = false;
  long pos = 4;
  BodyBuffer body;
  for (uint32_t i = 0; ok && i < archiveWalk.count; ++i) {
    SaveRecordHeader header;
    BYTE* data;
    ok = ReadRecord(archive, archiveWalk.size, pos, &header, &body, &data) == RecordRead::kOk;
    if (!ok) break;
    const long length = header.length;
    pos += length;
    // Records added earlier from this archive count too, so a save it holds twice is added once.
    if (IsDuplicateOf(header, g_dbCount)) {
      *duplicates = TRUE;
      continue;
    }
    if (g_dbCount >= DB_MAX_RECORDS || outPos + length > kMaxFileOffset) {
      full = true;
      break;
    }
    header.offset = static_cast<int32_t>(outPos);
    g_dbIndex[g_dbCount++] = header;
    std::fwrite(&header, sizeof header, 1, out.file());
    std::fwrite(data, 1, static_cast<size_t>(length - kHeaderSize), out.file());
    outPos += length;
  }
  ok = ok && WriteCount(out.file(), static_cast<uint32_t>(g_dbCount)) && out.Commit();
  if (db) CloseFile(db);
  CloseFile(archive);
  if (!ok) {
    g_dbCount = countBefore;
    ShowNotWritten(this, kDatabaseNotWritten, out.error());
    return FALSE;
  }
  ListChanged();
  if (full) MessageBox(kDatabaseFullMessage, kCaption, MB_OK);
  return TRUE;
}

FILE* CLumioView::OpenDatabaseRecord(const SaveRecordHeader* entry) {
  FILE* db = OpenFile(DataFilePath(kDatabaseName).c_str(), "rb");
  if (!db) return nullptr;
  SaveRecordHeader onDisk;
  if (!RecordStillThere(db, FileSize(db), *entry, &onDisk) ||
      std::fseek(db, entry->offset + kHeaderSize, SEEK_SET) != 0) {
    CloseFile(db);
    return nullptr;
  }
  return db;
}
