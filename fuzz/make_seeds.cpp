// Writes the seed corpora of the fuzz targets from the fixtures the tests use:
//   make_fuzz_seeds FOLDER   (FOLDER/<target>/<seed>)
#include <cstdio>
#include <filesystem>
#include <string>

#include "card_image_builder.h"
#include "codes/code_list_fixture.h"
#include "database/save_file_builder.h"
#include "emulator/emulator.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

// Set from argv in main before any Seed call.
fs::path g_out;

// Creates the target folder on every call. A failed write is reported and the remaining seeds are
// still written.
void Seed(const char* target, const char* name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(g_out / target);
  if (!WriteWholeFile((g_out / target / name).string(), bytes)) std::fprintf(stderr, "cannot write %s\n", name);
}

// Each fuzz_codes seed begins with a Bool and a U16, then the list bytes. The merge seeds also put
// the list in as a Piece (a length at the back, then bytes at the front) and the code-file body as
// the remaining bytes.
void CodeSeeds() {
  std::vector<TGame> list = {{"Alpha", {CheatWithCodes("Lives", 2, 0x80), CheatWithCodes("Ammo", 1, 0x01)}},
                             {"beta", {CheatWithCodes("Time", 0)}},
                             {"\xFC" "Gamma", {CheatWithCodes("a<b", 63, 0, 3)}}};
  std::vector<TGame> file = {{"ALPHA", {CheatWithCodes("Lives", 1, 0, 5), CheatWithCodes("Health", 3, 0x80, 6)}},
                             {"Delta", {CheatWithCodes("X", 1), CheatWithCodes("X", 2)}}};
  Seed("fuzz_codes", "list", SeedWriter().Bool(false).U16(2).Bytes(ListBytes(list)).Finish());
  Seed("fuzz_codes", "empty-list", SeedWriter().Bool(false).U16(0).Bytes(ListBytes({})).Finish());
  Seed("fuzz_codes", "full-list", SeedWriter().Bool(false).U16(1).Bytes(ListBytes(FilledList(3000))).Finish());
  Seed("fuzz_codes", "merge", SeedWriter().Bool(true).U16(1).Piece(ListBytes(list), 4096).Bytes(BodyBytes(file)).Finish());
  // An empty Piece with max 4096 writes only its length, two zero bytes at the back, and nothing
  // at the front.
  Seed("fuzz_codes", "merge-into-default", SeedWriter().Bool(true).U16(3).Piece({}, 4096).Bytes(BodyBytes(list)).Finish());
}

// The folder also gives the title and the name gives the description. Every record starts with the
// same creation stamp unless the caller changes it, as DatabaseSeeds does for other.
RecordPlan Record(const std::string& folder, const std::string& name, std::vector<StoredFileSpec> files = {}) {
  return RecordPlan{folder, folder + " title", name, name + " desc", {0, 1, 2, 3, 4, 5, 2003}, std::move(files)};
}

// Writes, in order: Bool(true), the database and the archive as pieces of up to 65536 bytes each,
// marks as a full 32-bit number, a delete count of 0 to 3, and then each delete.
std::vector<uint8_t> DatabaseSeed(const std::vector<RecordPlan>& db, const std::vector<RecordPlan>& archive,
                                  uint32_t marks, const std::vector<int>& deletes) {
  SeedWriter w;
  w.Bool(true).Piece(BuildSaveFile(db), 65536).Piece(BuildSaveFile(archive), 65536).Number(marks, UINT32_MAX);
  w.Number(deletes.size(), 3);
  // Positions are written shifted up by one within 0 to 41. For deletes {1} this writes
  // Number(1,3) and then Number(2,41), one byte each.
  for (int p : deletes) w.Number(static_cast<uint64_t>(p + 1), 41);
  return w.Finish();
}

void DatabaseSeeds() {
  std::vector<RecordPlan> three = {Record("BASLUS-1", "Alpha", {{"DATA", Fill(1500, 1)}, {"PIC.JPG", Fill(10, 2)}}),
                                   Record("BASLUS-2", "Beta"), Record("BESLES-3", "Gamma", {{"SAVE0", Fill(300, 3)}})};
  RecordPlan deleted = Record("BASLUS-4", "Gone", {{"icon.sys", Fill(64, 4)}});
  deleted.mark = 1;
  RecordPlan other = Record("BESLES-5", "Delta", {{"SAVE1", Fill(20, 5)}, {"", {}}});
  other.created.year = 2004;
  Seed("fuzz_database", "three-and-import", DatabaseSeed(three, {three[1], other}, 0b101, {1}));
  Seed("fuzz_database", "marked-deleted", DatabaseSeed({three[0], deleted, three[2]}, {}, 0b11, {0, 2}));
  Seed("fuzz_database", "empty", DatabaseSeed({}, {other}, 1, {0}));
}

// The device's answers, in the order the host asks: a verdict byte, then the reply.
class Replies {
 public:
  // The entry is zero-initialised, so the name bytes after the copy stay zero. The name is cut at
  // 63 bytes. The struct is copied in host memory layout after two zero bytes.
  Replies& Entry(const std::string& name, uint32_t length, uint32_t mode) {
    CardDirEntry e{};
    std::memcpy(e.name, name.data(), std::min<size_t>(name.size(), 63));
    e.length = length;
    e.mode = mode;
    e.created = {0, 10, 20, 12, 24, 12, 2004};
    e.modified = e.created;
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    return Put({0, 0}).Put(std::vector<uint8_t>(p, p + sizeof e));
  }
  Replies& End() { return Put({0, 210}).Put(std::vector<uint8_t>(sizeof(CardDirEntry), 0)); }
  Replies& File(const std::vector<uint8_t>& bytes) { return Put({0}).Put(bytes); }
  Replies& Status() { return Put({0, 0}); }
  // freeKb is sent big-endian after five zero bytes, so 4096 becomes 00 00 10 00.
  Replies& CardInfo(uint32_t freeKb) {
    return Put({0, 0, 0, 0, 0}).Put({uint8_t(freeKb >> 24), uint8_t(freeKb >> 16), uint8_t(freeKb >> 8), uint8_t(freeKb)});
  }
  Replies& Clock() { return Put({0}); }
  Replies& Put(const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return *this;
  }
  std::vector<uint8_t> out;
};

std::vector<uint8_t> IconSys(const std::string& title) {
  std::vector<uint8_t> icon = IconSysBytes(title, "list.ico", "copy.ico", "del.ico");
  // Overwrites the first four bytes that IconSysBytes produced.
  std::memcpy(icon.data(), "PS2D", 4);
  return icon;
}

void DeviceSeeds() {
  Replies card;
  card.Put({0});  // the save picked for check-in
  card.Entry("BASLUS-20001", 5, MC_XMODE_NEW_DIR).Entry("BESLES-30002", 3, MC_XMODE_NEW_DIR).End();
  card.Entry("icon.sys", 964, MC_XMODE_NEW_FILE).Entry("list.ico", 30, MC_XMODE_NEW_FILE)
      .Entry("DATA", 100, MC_XMODE_NEW_FILE).End();
  card.Entry("SAVE.JPG", 50, MC_XMODE_NEW_FILE).End();
  card.File(IconSys("\x82\x60Title"));
  // A copy taken before the check-in replies are appended, so the longer seed begins with exactly
  // the read seed's bytes.
  Replies read = card;
  Seed("fuzz_device_replies", "read", read.out);
  // Check-in of the first save: the card and the save confirmed, icon.sys again, then its data.
  card.Status().Entry("BASLUS-20001", 5, MC_XMODE_NEW_DIR).Entry("BESLES-30002", 3, MC_XMODE_NEW_DIR).End();
  card.File(IconSys("\x82\x60Title")).File(Fill(100, 7));
  // Check-out into it: free space, clock, its folder, then per stored file.
  card.Status().CardInfo(4096).Clock().Entry("BASLUS-20001", 5, MC_XMODE_NEW_DIR);
  card.Clock().Clock().Status().Status().Clock().Status();
  Seed("fuzz_device_replies", "read-check-in-check-out", card.out);
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void CardImageSeeds() {
  // No damage; delete DATA, add a file to the second save, make a save: through the device and in place.
  for (int mode : {0, 1}) {
    SeedWriter w;
    w.Number(0, 4).Number(mode, 15).Number(2, 3);
    w.Number(0, 3).Number(0, 1).Number(1, 2);
    // In C++ source, NEW\\n is a backslash followed by n. ConsumeRandomLengthString ends a string
    // at a backslash that is followed by any character other than a backslash, so it reads NEW and
    // drops the n.
    w.Number(2, 3).Number(1, 1).Bytes(Text("NEW\\n")).Number(1500, 2100);
    w.Number(3, 3).Bytes(Text("BASLUS-9\\n"));
    Seed("fuzz_card_image", mode == 0 ? "device-changes" : "changes", w.Finish());
  }
  Seed("fuzz_card_image", "remove-save", SeedWriter().Number(0, 4).Number(1, 15).Number(0, 3).Number(1, 3).Number(0, 1).Finish());
  // Damage in the superblock's cluster counts, in a FAT page, in the root directory.
  const std::pair<int, int> spots[] = {{0, 0x30}, {18, 0}, {82, 0x40}};
  for (auto [page, at] : spots) {
    SeedWriter w;
    // Each damage seed picks page and offset, then four bytes as a piece of up to 64, then mode 1.
    w.Number(1, 4).Number(page, 255).Number(at, 527).Piece({0xFF, 0xFF, 0x7F, 0x00}, 64).Number(1, 15);
    w.Number(0, 3).Number(2, 3).Number(0, 1).Bytes(Text("X\\n")).Number(100, 2100);
    Seed("fuzz_card_image", ("damage-page-" + std::to_string(page)).c_str(), w.Finish());
  }
}

// Steps of the form target: the user's answer and file, then a post, a load or a button.
class Steps {
 public:
  // Match the first two ConsumeBool calls of fuzz_form's LLVMFuzzerTestOneInput: card image
  // present, then database written.
  Steps(bool card, bool database) { w_.Bool(card).Bool(database); }
  Steps& Post(int page, const std::string& body, int file = 0, bool yes = true) {
    // Mirrors Step: Script's answer and file, selector 0 (a post), a page index from 0 to 10 for
    // the eleven pages, then the body. The added backslash-x ends the body for
    // ConsumeRandomLengthString, so a body must not contain a backslash of its own.
    Script(yes, file).w_.Number(0, 4).Number(page, 10).Bytes(Text(body + "\\x"));
    return *this;
  }
  Steps& Load(int page) {
    // Selector 2 is the load without a body in Step.
    Script(true, 0).w_.Number(2, 4).Number(page, 10);
    return *this;
  }
  std::vector<uint8_t> Finish() const { return w_.Finish(); }

 private:
  Steps& Script(bool yes, int file) {
    // The file is an index into fuzz_form's six kFiles: 1 is archive.lmx, 2 is codes.tvk and 5 is
    // new.lmx.
    w_.Bool(yes).Number(file, 5);
    return *this;
  }
  SeedWriter w_;
};

void FormSeeds() {
  // Indices into fuzz_form's kPages. Load(8) below picks showcodes001, which has no enum name.
  enum { kIndex, kFile, kGames, kCheats, kManage, kCheckIn };
  Seed("fuzz_form", "check-in-and-out",
       Steps(true, false)
           .Post(kIndex, "readCard.x=5&readCard.y=5")
           .Post(kIndex, "list=MEMC000&list=MEMC001&checkin.x=1&checkin.y=1")
           .Post(kCheckIn, "GAMENAME=Mine&GAMEDESC=First+save&GAMENUM=000&end=1&done.x=1&done.y=1")
           .Post(kCheckIn, "GAMENAME=Other&GAMEDESC=x&GAMENUM=001&end=1&done.x=1&done.y=1")
           .Load(kManage)
           .Post(kManage, "list=MCDAT000&checkout.x=1&checkout.y=1")
           .Finish());
  Seed("fuzz_form", "card-deletions",
       Steps(true, false)
           .Post(kIndex, "readCard.x=5&readCard.y=5")
           .Post(kIndex, "sortby=SORTSIZE&sort.x=1&sort.y=1")
           .Post(kIndex, "filezzz000.x=3&filezzz000.y=4")
           .Post(kFile, "list=MEMC000&delete.x=1&delete.y=1")
           .Post(kIndex, "list=MEMC001&DELSAVE.x=1&DELSAVE.y=1")
           .Post(kIndex, "format.x=1&format.y=1")
           .Finish());
  Seed("fuzz_form", "codes",
       Steps(false, false)
           .Post(kIndex, "readCard.x=5&readCard.y=5")
           .Post(kGames, "list=GALT001&SAVEGLST.x=1&SAVEGLST.y=1", 5)
           .Post(kGames, "importCODE.x=1&importCODE.y=1", 2)
           .Load(8)
           .Post(kCheats, "list=CLST001&DELCODE.x=1&DELCODE.y=1")
           .Post(kGames, "list=GALT002&DELGAME.x=1&DELGAME.y=1")
           .Post(kGames, "readgs.x=1&readgs.y=1")
           .Finish());
  Seed("fuzz_form", "database",
       Steps(true, true)
           .Load(kManage)
           .Post(kManage, "list=MCDAT000&save.x=1&save.y=1", 5)
           .Post(kManage, "import.x=1&import.y=1", 1)
           .Post(kManage, "sortby=SORTDESC&sort2.x=1&sort2.y=1")
           .Post(kManage, "list=MCDAT001&DELDATA.x=1&DELDATA.y=1")
           .Finish());
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 and writes nothing unless exactly one folder is given.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
    return 2;
  }
  g_out = argv[1];
  CodeSeeds();
  DatabaseSeeds();
  DeviceSeeds();
  CardImageSeeds();
  FormSeeds();
  return 0;
}
