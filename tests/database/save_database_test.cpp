// The save database on the file level: loading, check-in through the work
// copy, the duplicate test, compaction, deletion, archive write-out and import.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "card_image_builder.h"
#include "save_file_builder.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the database routines called directly on the view, without form posts. Helpers give
// the database and work-copy paths, write built databases, make file replacements fail, and drain
// messages.
class SaveDatabaseTest : public ViewFixture {
 protected:
  std::string Db() const { return Path("datacv/cheats.db"); }
  std::string Work() const { return Path("datacv/cheats2.db"); }
  // Files of the data folder other than the database and its work copy: temporaries left behind.
  std::vector<std::string> Leftovers() const {
    // Lists every other name in the data folder. An empty result shows that a write cleaned up its
    // temporaries, whether it succeeded or failed.
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(Path("datacv")))
      if (f.path().filename() != "cheats.db" && f.path().filename() != "cheats2.db") names.push_back(f.path().filename());
    return names;
  }

  void WriteDb(const std::vector<RecordPlan>& records) { WriteBytes(Db(), BuildSaveFile(records)); }

  // Makes the next replacement of a file fail: its temporary cannot be created.
  void BlockTemp(int error = ENOSPC) { Win32FailNextTemporaryFiles(1, error); }

  // The messages shown, and forgets them.
  std::vector<std::string> TakeMessages() {
    // Returns the messages shown so far and clears them, so each check counts only the messages of
    // the call just made.
    auto texts = host.MessageTexts();
    host.messages.clear();
    return texts;
  }
};

// The title and description are derived from the folder and the name, so each record differs in
// every text field. With no files the record is header only.
RecordPlan Record(const std::string& folder, const std::string& name, std::vector<StoredFileSpec> files = {}) {
  RecordPlan r;
  r.folder = folder;
  r.title = folder + " title";
  r.name = name;
  r.desc = name + " desc";
  r.files = std::move(files);
  return r;
}

// Alpha is 298 + (250 + 1500) + (250 + 10) = 2308 bytes, Beta is 298 and Gamma is 298 + 250 + 4096
// = 4644. Each file adds a 250-byte file record before its data.
std::vector<RecordPlan> ThreeRecords() {
  return {Record("BASLUS-1", "Alpha", {{"DATA", Fill(1500, 1)}, {"PIC.JPG", Fill(10, 2)}}),
          Record("BASLUS-2", "Beta"),
          Record("BESLES-3", "Gamma", {{"SAVE0", Fill(4096, 3)}})};
}

TEST_F(SaveDatabaseTest, LoadWalksRecordsByTheirLength) {
  WriteDb(ThreeRecords());
  view->LoadDatabaseHeaders();
  // Loading walks from offset 4 (after the count), stepping by each record's length field.
  ASSERT_EQ(g_dbCount, 3);
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  for (int i = 0; i < 3; ++i) {
    // Each index entry is the record's header byte for byte, and its offset field matches where
    // the record really sits.
    EXPECT_EQ(std::memcmp(&g_dbIndex[i], &parsed[i].header, sizeof(SaveRecordHeader)), 0) << i;
    EXPECT_EQ(int32_t{g_dbIndex[i].offset}, parsed[i].at);
  }
  EXPECT_EQ(int32_t{g_dbIndex[1].length}, 298);
  // Beta starts after the 4-byte count and Alpha's 2308 bytes, at 2312.
  EXPECT_EQ(int32_t{g_dbIndex[1].offset}, 4 + int32_t{g_dbIndex[0].length});

  // An empty database and no database at all both give an empty index, quietly.
  WriteDb({});
  // Both the 4-byte empty database and a missing file give an empty index with no message.
  view->LoadDatabaseHeaders();
  EXPECT_EQ(g_dbCount, 0);
  fs::remove(Db());
  view->LoadDatabaseHeaders();
  EXPECT_EQ(g_dbCount, 0);
  EXPECT_TRUE(host.messages.empty());
}

// Every way a file can disagree with its own counts: only the records before
// the damage are listed and the user is told.
TEST_F(SaveDatabaseTest, DamagedDatabaseListsTheWholeRecordsBeforeTheDamage) {
  const Bytes good = BuildSaveFile(ThreeRecords());
  // The byte position of Beta, the second record: 4 + 2308 = 2312.
  const long second = 4 + static_cast<long>(MakeHeader(ThreeRecords()[0]).length);
  struct Case {
    const char* what;
    std::function<void(Bytes*)> spoil;
    int listed;
  };
  // Overwrites four bytes at a byte position with an int32 in the machine's byte order.
  auto setField = [](Bytes* b, long at, int32_t v) { std::memcpy(b->data() + at, &v, sizeof v); };
  // Each case spoils one count or field and gives how many whole records are still listed. A count
  // above the records or trailing bytes still list all three. Damage in Beta lists Alpha only.
  // Damage in Alpha, or a file shorter than the count, lists none. Writing 1501 into Alpha's first
  // file record makes that file one byte longer than its 1500 bytes.
  const std::vector<Case> cases = {
      {"count above the records", [](Bytes* b) { (*b)[0] = 4; }, 3},
      {"trailing bytes", [](Bytes* b) { b->push_back(0); }, 3},
      {"cut in the last record", [](Bytes* b) { b->resize(b->size() - 1); }, 2},
      {"length too short", [&](Bytes* b) { setField(b, second + 4, 297); }, 1},
      {"length past the end", [&](Bytes* b) { setField(b, second + 4, 1 << 30); }, 1},
      {"offset elsewhere", [&](Bytes* b) { setField(b, second + 8, 4); }, 1},
      {"files do not fill the record", [&](Bytes* b) { (*b)[static_cast<size_t>(second + 2)] = 1; }, 1},
      {"negative file count", [&](Bytes* b) { (*b)[static_cast<size_t>(second + 3)] = 0x80; }, 1},
      {"file longer than its record", [&](Bytes* b) { setField(b, 4 + 298 + 66, 1501); }, 0},
      {"shorter than a count", [](Bytes* b) { b->resize(2); }, 0},
  };
  for (const Case& c : cases) {
    Bytes spoilt = good;
    c.spoil(&spoilt);
    WriteBytes(Db(), spoilt);
    view->LoadDatabaseHeaders();
    EXPECT_EQ(g_dbCount, c.listed) << c.what;
    EXPECT_EQ(TakeMessages().size(), 1u) << c.what;
    // A damaged database is never rewritten.
    EXPECT_NE(view->CompactDatabase(), 0) << c.what;
    EXPECT_EQ(ReadBytes(Db()), spoilt) << c.what;
    EXPECT_TRUE(Leftovers().empty()) << c.what;
    TakeMessages();
  }
}

// Duplicates share the created stamp and the first 32 bytes of the folder. This folder is 34 bytes
// long, so its last byte lies past the compared part while index 31 lies inside it.
TEST_F(SaveDatabaseTest, DuplicateMeansSameCreatedStampAndFirst32BytesOfFolderName) {
  RecordPlan base = Record("BASLUS-20001MYGAME-SAVE-SLOT-ONE-A", "One");
  struct Case {
    const char* what;
    std::function<void(RecordPlan*)> change;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"identical", [](RecordPlan*) {}, true},
      {"other title, name and files", [](RecordPlan* r) { r->title = "x"; r->name = "y"; r->files = {{"A", Fill(3, 1)}}; },
       true},
      {"folder differs after byte 32", [](RecordPlan* r) { r->folder.back() = 'B'; }, true},
      {"folder differs in byte 32", [](RecordPlan* r) { r->folder[31] = 'X'; }, false},
      {"other second", [](RecordPlan* r) { r->created.second = 9; }, false},
      {"other reserved byte", [](RecordPlan* r) { r->created.reserved = 1; }, false},
  };
  for (const Case& c : cases) {
    RecordPlan other = base;
    c.change(&other);
    // Entry 1 is compared against entries 0 up to g_dbCount - 1. With a count of 1 only entry 0 is
    // checked. With a count of 0 nothing is, so the answer is always FALSE.
    g_dbIndex[0] = MakeHeader(base);
    g_dbIndex[1] = MakeHeader(other);
    g_dbCount = 1;
    EXPECT_EQ(view->IsDuplicateRecord(1), c.duplicate ? TRUE : FALSE) << c.what;
    g_dbCount = 0;
    EXPECT_FALSE(view->IsDuplicateRecord(1)) << c.what;
  }
}

TEST_F(SaveDatabaseTest, CompactionDropsRecordsMarkedOneAndMovesTheRest) {
  // Nothing marked: the same records at the same offsets.
  WriteDb(ThreeRecords());
  const Bytes before = ReadBytes(Db());
  // With nothing marked, compaction returns 0 and leaves every byte in place.
  EXPECT_EQ(view->CompactDatabase(), 0);
  EXPECT_EQ(ReadBytes(Db()), before);

  auto records = ThreeRecords();
  // Only mark 1 deletes. The record marked 2 is kept, and its mark is carried over unchanged.
  records[0].mark = 1;
  records[2].mark = 2;  // only 1 deletes
  WriteDb(records);
  EXPECT_EQ(view->CompactDatabase(), 0);
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(FolderOf(parsed[0]), "BASLUS-2");
  EXPECT_EQ(FolderOf(parsed[1]), "BESLES-3");
  // The offset fields are rewritten for the new places: Beta moves to 4 and Gamma to 4 + 298.
  EXPECT_EQ(int32_t{parsed[0].header.offset}, 4);
  EXPECT_EQ(int32_t{parsed[1].header.offset}, 4 + 298);
  EXPECT_EQ(int16_t{parsed[1].header.mark}, 2);
  EXPECT_EQ(parsed[1].files[0].data, Fill(4096, 3));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(host.messages.empty());

  // All marked: a valid empty database.
  records = ThreeRecords();
  // All records deleted: the file shrinks to a bare count of 0.
  for (auto& r : records) r.mark = 1;
  WriteDb(records);
  EXPECT_EQ(view->CompactDatabase(), 0);
  EXPECT_EQ(ReadBytes(Db()), Bytes(4, 0));
}

TEST_F(SaveDatabaseTest, CompactionThatCannotWriteLeavesTheDatabase) {
  auto records = ThreeRecords();
  records[1].mark = 1;
  WriteDb(records);
  const Bytes before = ReadBytes(Db());
  // The replacement temporary cannot be created: compaction returns nonzero, shows one message and
  // keeps the old bytes.
  BlockTemp();
  EXPECT_NE(view->CompactDatabase(), 0);
  EXPECT_EQ(ReadBytes(Db()), before);
  EXPECT_EQ(TakeMessages().size(), 1u);
}

TEST_F(SaveDatabaseTest, DeletionDropsTheSelectedIndexEntriesOnly) {
  WriteDb(ThreeRecords());
  view->LoadDatabaseHeaders();
  // Swapping the index puts the page's order out of step with the file, so the positions must be
  // resolved through the index entries, not through file order.
  std::swap(g_dbIndex[0], g_dbIndex[2]);  // the page's order is not the file's
  const int positions[] = {0, 1};        // Gamma and Beta
  // Positions 0 and 1 are now Gamma and Beta. Only Alpha is left, with both of its files intact.
  EXPECT_TRUE(view->DeleteDatabaseRecords(positions, 2));
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(FolderOf(parsed[0]), "BASLUS-1");
  EXPECT_EQ(parsed[0].files[1].data, Fill(10, 2));

  // An index that no longer matches the file deletes nothing.
  WriteDb(ThreeRecords());
  view->LoadDatabaseHeaders();
  auto shifted = ThreeRecords();
  shifted.erase(shifted.begin());
  // The file is rewritten without Alpha after the index was loaded, so the index's offsets no
  // longer match the file.
  WriteDb(shifted);
  const Bytes changed = ReadBytes(Db());
  const int last[] = {2};
  // Gamma's stale entry no longer matches the file: nothing is deleted, the changed file stays as
  // it is, and one message is shown.
  EXPECT_FALSE(view->DeleteDatabaseRecords(last, 1));
  EXPECT_EQ(ReadBytes(Db()), changed);
  EXPECT_EQ(TakeMessages().size(), 1u);
}

TEST_F(SaveDatabaseTest, ArchiveHoldsTheMarkedRecordsInIndexOrder) {
  WriteDb(ThreeRecords());
  view->LoadDatabaseHeaders();
  // The index order is now Gamma, Beta, Alpha. The archive follows this order, not the order of
  // the file.
  std::swap(g_dbIndex[0], g_dbIndex[2]);  // Gamma, Beta, Alpha
  g_dbIndex[0].mark = 1;
  g_dbIndex[2].mark = 1;
  const std::string archive = Path("out.lmx");
  // A file named like the archive plus "2" must come through untouched.
  WriteBytes(archive + "2", Bytes{'m', 'i', 'n', 'e'});  // the user's own file beside it
  EXPECT_TRUE(view->WriteSaveArchive(archive.c_str()));
  EXPECT_EQ(ReadBytes(archive + "2"), (Bytes{'m', 'i', 'n', 'e'}));
  auto parsed = ParseSaveFile(ReadBytes(archive));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(FolderOf(parsed[0]), "BESLES-3");
  EXPECT_EQ(FolderOf(parsed[1]), "BASLUS-1");
  EXPECT_EQ(int32_t{parsed[0].header.offset}, 4);
  // Offsets are recomputed for the archive: Alpha follows Gamma's 4644 bytes.
  EXPECT_EQ(int32_t{parsed[1].header.offset}, 4 + 298 + 250 + 4096);
  // The marks are cleared both in the written records and in the index.
  EXPECT_EQ(int16_t{parsed[1].header.mark}, 0);
  EXPECT_STREQ(parsed[1].header.name, "Alpha");
  EXPECT_EQ(parsed[1].files[0].data, Fill(1500, 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(int16_t{g_dbIndex[i].mark}, 0);
  // The test folder holds only its two subfolders, the archive and the user's file, so no
  // temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("")), {}), 4) << "datacv, webcv, the archive and the user's file";
}

TEST_F(SaveDatabaseTest, ArchiveThatCannotBeWrittenIsReported) {
  WriteDb(ThreeRecords());
  view->LoadDatabaseHeaders();
  g_dbIndex[1].mark = 1;
  // A path in a folder that does not exist: FALSE and one message.
  EXPECT_FALSE(view->WriteSaveArchive(Path("no/such/folder/a.lmx").c_str()));
  EXPECT_EQ(TakeMessages().size(), 1u);
}

// The archive holds Beta, a renamed Alpha (a duplicate of the database's record, since the stamp
// and folder match), Gamma, and Beta again (a duplicate within the archive itself).
TEST_F(SaveDatabaseTest, ImportSkipsDuplicatesInTheArchiveAndTheDatabase) {
  auto records = ThreeRecords();
  WriteDb({records[0]});
  const std::string archive = Path("in.lmx");
  RecordPlan renamed = records[0];
  renamed.name = "Other name";  // still the same save
  WriteBytes(archive, BuildSaveFile({records[1], renamed, records[2], records[1]}));
  view->LoadDatabaseHeaders();
  BOOL duplicates = FALSE;
  EXPECT_TRUE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_TRUE(duplicates);
  EXPECT_EQ(g_dbCount, 3);
  // The result is Alpha, Beta, Gamma, the same bytes as building all three together.
  EXPECT_EQ(ReadBytes(Db()), BuildSaveFile(records));

  // All duplicates: the database stays as it is.
  const Bytes before = ReadBytes(Db());
  // A second import finds only duplicates: TRUE with the flag set and no write. The routine itself
  // shows no message.
  EXPECT_TRUE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_TRUE(duplicates);
  EXPECT_EQ(ReadBytes(Db()), before);
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(SaveDatabaseTest, ImportCreatesAMissingDatabase) {
  const std::string archive = Path("in.lmx");
  WriteBytes(archive, BuildSaveFile({}));
  BOOL duplicates = TRUE;
  // An empty archive on a missing database creates the 4-byte empty database and sets the flag to
  // FALSE.
  EXPECT_TRUE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_FALSE(duplicates);
  EXPECT_EQ(ReadBytes(Db()), Bytes(4, 0));

  fs::remove(Db());
  WriteBytes(archive, BuildSaveFile(ThreeRecords()));
  EXPECT_TRUE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_EQ(ReadBytes(Db()), BuildSaveFile(ThreeRecords()));
}

TEST_F(SaveDatabaseTest, ImportRefusesADamagedArchiveOrDatabaseAndKeepsTheDatabase) {
  WriteDb({ThreeRecords()[0]});
  const Bytes before = ReadBytes(Db());
  const std::string archive = Path("in.lmx");
  Bytes damaged = BuildSaveFile(ThreeRecords());
  // Cutting the last 10 bytes damages the archive: nothing is imported and one message is shown.
  damaged.resize(damaged.size() - 10);
  WriteBytes(archive, damaged);
  BOOL duplicates;
  EXPECT_FALSE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_EQ(ReadBytes(Db()), before);
  EXPECT_EQ(TakeMessages().size(), 1u);

  // A damaged database is never appended to.
  WriteBytes(archive, BuildSaveFile({ThreeRecords()[1]}));
  Bytes damagedDb = before;
  // One trailing byte makes the database damaged, and it is refused as it stands.
  damagedDb.push_back(7);
  WriteBytes(Db(), damagedDb);
  EXPECT_FALSE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_EQ(ReadBytes(Db()), damagedDb);
  EXPECT_EQ(TakeMessages().size(), 1u);

  // A failed write leaves the old database.
  WriteBytes(Db(), before);
  // The database is restored, then the write is made to fail: one message, and the old bytes stay.
  BlockTemp();
  EXPECT_FALSE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_EQ(ReadBytes(Db()), before);
  EXPECT_EQ(TakeMessages().size(), 1u);

  // An archive that cannot be opened imports nothing.
  EXPECT_FALSE(view->ImportSaveArchive(Path("missing.lmx").c_str(), &duplicates));
  EXPECT_TRUE(host.messages.empty());
}

// Records named Ri in folders Fi with default stamps, so the same i always gives a duplicate.
std::vector<RecordPlan> ManyRecords(int n) {
  std::vector<RecordPlan> records;
  for (int i = 0; i < n; ++i) records.push_back(Record("F" + std::to_string(i), "R" + std::to_string(i)));
  return records;
}

// The database holds 998 records. The archive holds extra[5] (a duplicate of record 5), then 998
// and 999, which bring the count to 1000, then 1000, which would exceed it. Import stops there
// with one message and keeps the rest.
TEST_F(SaveDatabaseTest, ImportStopsBeforeTheRecordThatDoesNotFit) {
  WriteDb(ManyRecords(998));
  auto extra = ManyRecords(1001);
  const std::string archive = Path("in.lmx");
  // A duplicate, two that fit, then one too many.
  WriteBytes(archive, BuildSaveFile({extra[5], extra[998], extra[999], extra[1000]}));
  view->LoadDatabaseHeaders();
  BOOL duplicates;
  EXPECT_TRUE(view->ImportSaveArchive(archive.c_str(), &duplicates));
  EXPECT_TRUE(duplicates);
  EXPECT_EQ(TakeMessages().size(), 1u);
  extra.pop_back();
  EXPECT_EQ(ReadBytes(Db()), BuildSaveFile(extra));
  view->LoadDatabaseHeaders();
  // The result loads again as a whole 1000-record database with no message.
  EXPECT_EQ(g_dbCount, 1000);
  EXPECT_TRUE(host.messages.empty());
}

// ---- Check-in through the work copy ----

// The reply of a file read: the verdict, then the data with its sum.
void QueueFileRead(ScriptedPipe* pipe, const Bytes& data) {
  // Verdict 0 comes first, then the data reply.
  pipe->QueueVerdict(0);
  pipe->QueueReply(data);
}

// The device replies are queued in read order: the save's confirmation, then icon.sys, DATA and
// PIC.JPG. icon.sys names list.ico and copy.ico, so neither is read or stored.
TEST_F(SaveDatabaseTest, CheckInStoresTheSaveWithoutItsIconFiles) {
  ScriptedPipe pipe;
  CardItem* save = AddCardSave(view.get(), {"BASLUS-21050", "OLD",
                                            {{"icon.sys", Fill(964, 0)},
                                             {"list.ico", Fill(300, 1)},
                                             {"DATA", Fill(5000, 2)},
                                             {"PIC.JPG", Fill(20, 3)},
                                             {"copy.ico", Fill(30, 4)}},
                                            {0, 58, 59, 23, 31, 12, 2001},
                                            5020});
  QueueSaveOnCard(&pipe, save);
  QueueFileRead(&pipe, IconSysBytes("MY SAVE DATA", "list.ico", "copy.ico", "list.ico"));
  QueueFileRead(&pipe, Fill(5000, 2));
  QueueFileRead(&pipe, Fill(20, 3));
  // Without a database there is nothing to copy, and the append starts an empty work copy.
  EXPECT_EQ(view->CopyDatabaseToWorkFile(), 0);  // no database: nothing to copy
  EXPECT_EQ(view->AppendSaveRecord(0, "My game", "Level 3"), 0);
  // The append writes only the work copy; the database appears at the commit.
  EXPECT_FALSE(fs::exists(Db()));
  view->CopyWorkFileToDatabase();

  auto parsed = ParseSaveFile(ReadBytes(Db()));
  ASSERT_EQ(parsed.size(), 1u);
  const SaveRecordHeader& h = parsed[0].header;
  EXPECT_EQ(int16_t{h.headerSize}, 298);
  EXPECT_EQ(int16_t{h.fileCount}, 2);
  // 298 for the header, plus 250 + 5000 for DATA and 250 + 20 for PIC.JPG, which gives 5818.
  EXPECT_EQ(int32_t{h.length}, 298 + 250 + 5000 + 250 + 20);
  EXPECT_EQ(int32_t{h.offset}, 4);
  EXPECT_EQ(int16_t{h.mark}, 0);
  EXPECT_STREQ(h.name, "My game");
  EXPECT_STREQ(h.desc, "Level 3");
  EXPECT_STREQ(h.save.title, "MY SAVE DATA");  // refreshed from icon.sys
  // The stored card item equals the live one byte for byte, so the title read from icon.sys was
  // written into the in-memory save too.
  EXPECT_EQ(std::memcmp(&h.save, save, sizeof(CardItem)), 0);
  EXPECT_STREQ(parsed[0].files[0].item.entry.name, "DATA");
  EXPECT_EQ(int16_t{parsed[0].files[0].item.recSize}, 250);
  EXPECT_EQ(parsed[0].files[0].data, Fill(5000, 2));
  EXPECT_EQ(parsed[0].files[1].data, Fill(20, 3));
  EXPECT_EQ(ReadBytes(Work()), ReadBytes(Db()));  // the work copy stays
}

TEST_F(SaveDatabaseTest, SaveOfIconFilesOnlyGivesABareRecord) {
  ScriptedPipe pipe;
  CardItem* first = AddCardSave(view.get(), {"BASLUS-1", "T", {{"icon.sys", Fill(964, 0)}, {"list.ico", Fill(300, 1)}}});
  CardItem* second = AddCardSave(view.get(), {"BASLUS-2", "T", {{"icon.sys", Fill(964, 0)}, {"DATA", Fill(30, 1)}}});
  QueueSaveOnCard(&pipe, first);
  QueueFileRead(&pipe, IconSysBytes("T", "list.ico", "list.ico", "list.ico"));
  // An empty icon name names no file: the save's data is still stored.
  QueueSaveOnCard(&pipe, second);
  QueueFileRead(&pipe, IconSysBytes("T", "list.ico", "", "list.ico"));
  QueueFileRead(&pipe, Fill(30, 1));
  view->AppendSaveRecord(0, "", "");
  view->AppendSaveRecord(1, "", "");
  auto parsed = ParseSaveFile(ReadBytes(Work()));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(int16_t{parsed[0].header.fileCount}, 0);
  EXPECT_EQ(int32_t{parsed[0].header.length}, 298);
  EXPECT_EQ(int32_t{parsed[1].header.offset}, 4 + 298);
  ASSERT_EQ(int16_t{parsed[1].header.fileCount}, 1);
  EXPECT_STREQ(parsed[1].files[0].item.entry.name, "DATA");
  EXPECT_EQ(parsed[1].files[0].data, Fill(30, 1));
}

TEST_F(SaveDatabaseTest, SaveWithoutIconSysStoresEveryFile) {
  ScriptedPipe pipe;
  QueueSaveOnCard(&pipe, AddCardSave(view.get(), {"SLES-1", "T", {{"a.ico", Fill(3, 1)}, {"B", Fill(4, 2)}}}));
  // A stale icon name from another save. Without icon.sys it must not exclude a.ico, so both files
  // are stored.
  std::strcpy(g_iconFileNames[0], "a.ico");  // left from another save
  QueueFileRead(&pipe, Fill(3, 1));
  QueueFileRead(&pipe, Fill(4, 2));
  view->AppendSaveRecord(0, "n", "d");
  auto parsed = ParseSaveFile(ReadBytes(Work()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(int16_t{parsed[0].header.fileCount}, 2);
}

TEST_F(SaveDatabaseTest, CheckInWorkCopyStartsFromTheDatabaseAndCommitsWhole) {
  ScriptedPipe pipe;
  AddCardSave(view.get(), {"SLES-9", "T", {{"B", Fill(40, 2)}}});
  WriteDb(ThreeRecords());
  const Bytes before = ReadBytes(Db());
  // A stale work copy is overwritten by the database at the start of the check-in.
  WriteBytes(Work(), Bytes{1, 2, 3});  // left from an earlier check-in
  EXPECT_EQ(view->CopyDatabaseToWorkFile(), 0);
  EXPECT_EQ(ReadBytes(Work()), before);
  QueueSaveOnCard(&pipe, g_cardItems[0]);
  QueueFileRead(&pipe, Fill(40, 2));
  view->AppendSaveRecord(0, "n", "d");
  EXPECT_EQ(ReadBytes(Db()), before);  // nothing reaches the database before the end
  view->CopyWorkFileToDatabase();
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(FolderOf(parsed[3]), "SLES-9");
  // The new record is appended at the old end of the file.
  EXPECT_EQ(int32_t{parsed[3].header.offset}, static_cast<int32_t>(before.size()));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(SaveDatabaseTest, CheckInNeverCommitsADamagedOrUnwritableFile) {
  // A damaged database does not start a check-in.
  Bytes damaged = BuildSaveFile(ThreeRecords());
  damaged.push_back(0);
  WriteBytes(Db(), damaged);
  // A damaged database gives a negative result and one message.
  EXPECT_LT(view->CopyDatabaseToWorkFile(), 0);
  EXPECT_EQ(TakeMessages().size(), 1u);

  // A damaged work copy is not committed.
  WriteDb(ThreeRecords());
  const Bytes before = ReadBytes(Db());
  // The work copy is damaged, so the commit keeps the database and shows one message.
  WriteBytes(Work(), damaged);
  view->CopyWorkFileToDatabase();
  EXPECT_EQ(ReadBytes(Db()), before);
  EXPECT_EQ(TakeMessages().size(), 1u);

  // Nor appended to: no device traffic, nothing written.
  ScriptedPipe pipe;
  AddCardSave(view.get(), {"SLES-9", "T", {{"B", Fill(40, 2)}}});
  // Appending to the damaged work copy leaves it unchanged, sends nothing to the device and shows
  // one message.
  EXPECT_EQ(view->AppendSaveRecord(0, "n", "d"), 0);
  EXPECT_EQ(ReadBytes(Work()), damaged);
  EXPECT_TRUE(pipe.writes.empty());
  EXPECT_EQ(TakeMessages().size(), 1u);

  // A commit that cannot be written leaves the database.
  WriteDb(ManyRecords(2));
  const Bytes two = ReadBytes(Db());
  WriteBytes(Work(), BuildSaveFile(ManyRecords(3)));
  // The commit's temporary fails, so the two-record database stays and the three-record work copy
  // is not applied.
  BlockTemp();
  view->CopyWorkFileToDatabase();
  EXPECT_EQ(ReadBytes(Db()), two);
  EXPECT_EQ(TakeMessages().size(), 1u);
}

TEST_F(SaveDatabaseTest, LeftoverWorkCopyIsNeverCarriedIntoANewDatabase) {
  // Work copies left by check-ins that did not end (the program was killed): damaged or whole.
  for (const Bytes& leftover : {Bytes{9, 0, 0, 0, 1}, BuildSaveFile(ManyRecords(2))}) {
    fs::remove(Db());
    WriteBytes(Work(), leftover);
    EXPECT_EQ(view->CopyDatabaseToWorkFile(), 0);
    EXPECT_EQ(ReadBytes(Work()), Bytes(4, 0)) << "the check-in starts from an empty database";
    view->CopyWorkFileToDatabase();
    EXPECT_EQ(ReadBytes(Db()), Bytes(4, 0));
  }
  EXPECT_TRUE(host.messages.empty());
}

// Each errno is turned into a reason in the message: ENOSPC as a full disk, and both EACCES and
// EROFS as a folder that cannot be written.
TEST_F(SaveDatabaseTest, AFailedWriteSaysWhy) {
  WriteDb(ThreeRecords());
  const Bytes before = ReadBytes(Db());
  const struct {
    int error;
    const char* why;
  } cases[] = {{ENOSPC, "(the disk is full)"}, {EACCES, "(its folder cannot be written to)"},
               {EROFS, "(its folder cannot be written to)"}};
  for (const auto& c : cases) {
    BlockTemp(c.error);
    EXPECT_NE(view->CompactDatabase(), 0);
    EXPECT_EQ(ReadBytes(Db()), before);
    const auto messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::string("The save database could not be written ") + c.why + ". It was left as it was.");
  }
}

// A work copy already holding 1000 records refuses the append before any device traffic: the file
// is unchanged and one message is shown.
TEST_F(SaveDatabaseTest, CheckInStopsAtAThousandRecords) {
  ScriptedPipe pipe;
  AddCardSave(view.get(), {"SLES-9", "T", {{"B", Fill(40, 2)}}});
  const Bytes full = BuildSaveFile(ManyRecords(1000));
  WriteBytes(Work(), full);
  EXPECT_EQ(view->AppendSaveRecord(0, "n", "d"), 0);
  EXPECT_EQ(ReadBytes(Work()), full);
  EXPECT_TRUE(pipe.writes.empty());
  EXPECT_EQ(TakeMessages().size(), 1u);
}

}  // namespace
