// cardtool: makes and reads PlayStation 2 memory-card images with the card
// file system of the device emulator. A changed image is written to a
// temporary copy and renamed over the old one, so a failed command leaves it
// as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"
#include "platform/win32/win32.h"

namespace {

// CheckName enforces this limit, which leaves one byte of each 32-byte field spare.
constexpr size_t kMaxName = 31;  // the commands carry names in 32-byte fields
// main points this at a duplicate of the original standard output once stdout itself goes to
// /dev/null. If either step fails, it stays stdout and the traces mix in.
FILE* g_out = stdout;            // the tool's own output; the file system's traces go nowhere

// With no command this is printed to stderr with status 2. Need and an unknown command append it
// to their failure message.
const char kUsage[] =
    "usage:\n"
    "  cardtool format IMAGE\n"
    "  cardtool add IMAGE SAVE FILE... [--hidden NAME]... [--time \"YYYY-MM-DD HH:MM:SS\"]\n"
    "  cardtool add-save IMAGE SAVE [--hidden SAVE] [--time ...]\n"
    "  cardtool add-file IMAGE SAVE NAME FILE [--hidden NAME] [--time ...]\n"
    "  cardtool list IMAGE\n"
    "  cardtool extract IMAGE SAVE/FILE OUT\n"
    "  cardtool check IMAGE\n"
    "add creates SAVE in the root when it is missing and adds each FILE under its own name;\n"
    "--hidden marks an entry hidden, --time stamps what is created (a local time of this PC;\n"
    "default: now). The card keeps its times in Japan time, as consoles do; list shows local times.\n"
    "check reports damage of the card's file system and exits with 1 when it finds any.\n";

// Thrown only through Fail. main catches it and prints the message with status 1. ChangeImage also
// catches it inside its writer, so a failed change throws away its temporary copy.
struct Failure {
  std::string message;
};

// Because Fail never returns, the switch cases that call it need no break and cannot fall through.
[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

// Copies the stamp's fields into McClockValue's order: hour, minute, second, day, month and then
// year.
McClockValue ClockOf(const CardTimeStamp& t) { return {t.hour, t.minute, t.second, t.day, t.month, t.year}; }

// args holds the positional words after the command, starting with IMAGE. hidden holds names that
// are matched against both save and file names. time is used only when timeGiven is set.
struct Options {
  std::vector<std::string> args;
  std::set<std::string> hidden;
  bool timeGiven = false;
  McClockValue time{};
};

// Starts at 2 to skip the program name and the command, so options may stand anywhere. For
// example, "add c.ps2 S a.bin --hidden a.bin" gives args {c.ps2, S, a.bin} and hidden {a.bin}.
Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hidden" || a == "--time") {
      if (i + 1 >= argc) Fail(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--hidden") {
        o.hidden.insert(v);
        continue;
      }
      int y, mo, d, h, mi, s;
      char end;
      CardTimeStamp card;
      // The trailing %c catches extra text: anything after the seconds fills end and makes the
      // count 7, and missing fields make it less than 6.
      if (std::sscanf(v.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &end) != 6)
        Fail("bad time \"" + v + "\" (YYYY-MM-DD HH:MM:SS)");
      if (!CardTimeFromLocal(y, mo, d, h, mi, s, &card)) Fail("no such local time \"" + v + "\"");
      o.time = ClockOf(card);
      o.timeGiven = true;
    } else if (a.rfind("--", 0) == 0) {
      Fail("unknown option " + a);
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

// A slash is refused because Extract splits SAVE/FILE at the first '/'. An empty name, "." and
// ".." are refused as well.
void CheckName(const std::string& name, const char* what) {
  if (name.empty() || name.size() > kMaxName || name.find('/') != std::string::npos || name == "." || name == "..")
    Fail(std::string("bad ") + what + " name \"" + name + "\" (1 to 31 characters, no '/')");
}

std::vector<BYTE> ReadWholeFile(const std::string& path, size_t limit) {
  // Opening at the end lets tellg give the size. A failed open gives -1, and the limit is checked
  // before anything is allocated.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) Fail("cannot read " + path);
  if (static_cast<size_t>(size) > limit) Fail(path + " is larger than a card");
  std::vector<BYTE> data(static_cast<size_t>(size));
  // The stream is moved back to the start after the size is measured. A file of zero bytes gives
  // an empty vector.
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) Fail("cannot read " + path);
  return data;
}

std::vector<BYTE> ReadDiskFile(const std::string& path) {
  // The limit is the capacity of a whole card, so a file that could never fit is refused before
  // the image is touched.
  return ReadWholeFile(path, static_cast<size_t>(MC_FAT_ENTRIES) * CARD_CLUSTER_SIZE);
}

// Points the file system at an open image and checks that it is a formatted card.
void Mount(FILE* f, const std::string& path) {
  // The cached FAT is dropped so that nothing read from an earlier image carries over. The layout
  // of card 0 is then read from this file.
  g_cardImage = f;
  McDropFatCache();
  McReadLayout(0);
  if (!McIsFormatted(0)) Fail(path + " is not a formatted memory card image");
}

// Finishes the last change of the image from its journal; a journal that is not
// for this card is kept aside and the command is not carried out.
void RecoverJournal(const std::string& path) {
  CardJournalReport report;
  // Outcomes other than a failure or a refusal fall to default, and the command goes on.
  switch (CardJournalRecover(path.c_str(), &report)) {
    case CARD_JOURNAL_FAILED: Fail("cannot finish the last change of " + path);
    case CARD_JOURNAL_REFUSED:
      Fail(CardJournalRefusedText(report) + ". The command was not carried out; check " + path + " and run it again.");
    default: break;
  }
}

// Runs a change on a copy of the image and puts the copy in its place.
template <typename Change>
void ChangeImage(const std::string& path, Change change) {
  // The journal is finished first, so the copy read next already holds the last change.
  RecoverJournal(path);
  std::vector<BYTE> image = ReadWholeFile(path, SIZE_MAX);
  std::string failure;
  // The change runs on the temporary copy, not on the image. If the writer returns false, the old
  // file stays and no temporary is left.
  bool written = WriteFileAtomically(path, [&](FILE* f) {
    try {
      if (std::fwrite(image.data(), 1, image.size(), f) != image.size()) Fail("cannot write " + path);
      Mount(f, path);
      change();
    } catch (const Failure& e) {
      failure = e.message;
    }
    // Both paths clear the cache and the global before the writer returns, so no state refers to
    // the temporary afterwards.
    McDropFatCache();
    g_cardImage = nullptr;
    return failure.empty();
  });
  // A change's own message takes precedence over the generic write failure.
  if (!failure.empty()) Fail(failure);
  if (!written) Fail("cannot write " + path);
}

// McClock is the time given to entries that are created. Without --time it is built from the PC's
// UTC clock, turned into seconds and then into a card stamp.
void SetClock(const Options& o) {
  if (o.timeGiven) {
    McClock = o.time;
    return;
  }
  SYSTEMTIME t;
  GetSystemTime(&t);
  int64_t seconds;
  CardTimeStamp card;
  if (!UtcTimeToSeconds(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, &seconds) ||
      !CardTimeFromSeconds(seconds, &card))
    Fail("the PC's clock gives no usable time");
  McClock = ClockOf(card);
}

// A null file means the save's own entry. The entry is looked up again after creation, its hidden
// bit is set, and its mode is written back.
void MarkHidden(const char* save, const char* file) {
  CardDirEntry e;
  if (McLookup(save, file, &e) != 0) Fail("cannot find what was just written");
  e.mode |= CARD_MODE_HIDDEN;
  McWriteEntryMode(&e);
}

void CreateSave(const std::string& save, const Options& o) {
  // McCreateDir returns 0 for success, -3 when the card has no room and -2 when the name is taken
  // or cannot be found. Any other value is read as a damaged root directory.
  switch (McCreateDir(save.c_str())) {
    case 0: break;
    case -3: Fail("no room on the card for save " + save);
    case -2: Fail("save " + save + " already exists or is not a name the device can find");
    default: Fail("the card's root directory is damaged");
  }
  if (o.hidden.count(save)) MarkHidden(save.c_str(), nullptr);
}

// The save must already exist, and a file that is already there is refused rather than
// overwritten. --hidden matches by bare name, so "--hidden X" marks any save or file called X.
void AddFile(const std::string& save, const std::string& name, const std::vector<BYTE>& data, const Options& o) {
  CardDirEntry parent, existing;
  if (McLookup(save.c_str(), nullptr, &parent) != 0) Fail("no save " + save + " on the card");
  if (McLookup(save.c_str(), name.c_str(), &existing) == 0) Fail(save + "/" + name + " already exists");
  switch (McAddFile(&parent, name.c_str(), data.data(), static_cast<uint32_t>(data.size()))) {
    case 0: break;
    case -3: Fail("not enough free space for " + save + "/" + name);
    default: Fail("save " + save + " is damaged");
  }
  if (o.hidden.count(name)) MarkHidden(save.c_str(), name.c_str());
}

// The counts include IMAGE, so "list" needs exactly one argument.
void Need(const Options& o, size_t min, size_t max) {
  if (o.args.size() < min || o.args.size() > max) Fail(std::string("wrong arguments\n") + kUsage);
}

void Format(const Options& o) {
  Need(o, 1, 1);
  // A refused or failed journal stops the format before anything is written.
  RecoverJournal(o.args[0]);
  if (!FormatCardImageFile(o.args[0])) Fail("cannot write " + o.args[0]);
}

void Add(const Options& o) {
  Need(o, 3, SIZE_MAX);
  const std::string& save = o.args[1];
  CheckName(save, "save");
  std::vector<std::pair<std::string, std::vector<BYTE>>> files;
  for (size_t i = 2; i < o.args.size(); ++i) {
    // The disk file's last path component becomes its card name: "dir/a.bin" gives "a.bin". With
    // no slash, npos+1 wraps to 0 and the whole word is kept.
    std::string name = o.args[i].substr(o.args[i].find_last_of('/') + 1);
    CheckName(name, "file");
    files.emplace_back(name, ReadDiskFile(o.args[i]));
  }
  // All files are read and checked before the image is opened. If any AddFile fails, the whole
  // change is dropped, including the files added before it.
  ChangeImage(o.args[0], [&] {
    SetClock(o);
    CardDirEntry e;
    if (McLookup(save.c_str(), nullptr, &e) != 0) CreateSave(save, o);
    for (const auto& [name, data] : files) AddFile(save, name, data, o);
  });
}

void AddSave(const Options& o) {
  Need(o, 2, 2);
  const std::string& save = o.args[1];
  CheckName(save, "save");
  ChangeImage(o.args[0], [&] {
    SetClock(o);
    CardDirEntry e;
    // Unlike Add, an existing save is an error here.
    if (McLookup(save.c_str(), nullptr, &e) == 0) Fail("save " + save + " already exists");
    CreateSave(save, o);
  });
}

void AddNamedFile(const Options& o) {
  Need(o, 4, 4);
  CheckName(o.args[1], "save");
  CheckName(o.args[2], "file");
  std::vector<BYTE> data = ReadDiskFile(o.args[3]);
  ChangeImage(o.args[0], [&] {
    SetClock(o);
    // AddFile fails when the save is missing, so this command never creates one.
    AddFile(o.args[1], o.args[2], data, o);
  });
}

// Opens an image for reading only: nothing is written, neither the image nor its
// journal. A finished change still in the journal is read through it.
void OpenForReading(const std::string& path) {
  CardJournalReport report;
  FILE* f = CardImageOpen(path.c_str(), false, &report);
  if (report.outcome == CARD_JOURNAL_REFUSED) {
    std::string none;
    // When no aside name comes back, none holds the text shown in its place.
    const std::string aside = CardJournalAsideName(report.journal, &none);
    Fail(CardJournalRefusedText(report) + ". Nothing was read. If " + path + " is the card you want, " +
         (aside.empty() ? "move " + report.journal + " away yourself: " + none + "."
                        : "Lumio's Read card or a cardtool command that writes sets the journal aside (as " + aside +
                              "), or move it away yourself."));
  }
  if (!f) Fail("cannot read " + path);
  Mount(f, path);
}

// A stamp as the PC's local time; as it stands on the card when it names no real time.
std::string Stamp(const CardTimeStamp& t) {
  char s[48];
  std::tm local;
  if (CardTimeToLocal(t, &local))
    std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
  else
    std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year}, t.month, t.day, t.hour, t.minute,
                  t.second);
  return s;
}

void List(const Options& o) {
  Need(o, 1, 1);
  OpenForReading(o.args[0]);
  std::vector<CardDirEntry> saves;
  McListEntries(nullptr, &saves);
  for (const CardDirEntry& save : saves) {
    const char* hidden = (save.mode & CARD_MODE_HIDDEN) ? "  hidden" : "";
    std::fprintf(g_out, "%-32.64s  created %s%s\n", save.name, Stamp(save.created).c_str(), hidden);
    std::vector<CardDirEntry> files;
    // The save's own line is already printed; entries that are not directories, and saves whose
    // listing fails, show no files.
    if (!(save.mode & MC_XMODE_DIR) || McListEntries(save.name, &files) != 0) continue;
    for (const CardDirEntry& f : files)
      std::fprintf(g_out, "  %-30.64s %8u  created %s%s\n", f.name, unsigned{f.length}, Stamp(f.created).c_str(),
                   (f.mode & CARD_MODE_HIDDEN) ? "  hidden" : "");
  }
  std::fprintf(g_out, "%d KB free\n", McCountFreeClusters());
}

void Extract(const Options& o) {
  Need(o, 3, 3);
  // Only the first slash splits the argument, so "a/b/c" looks up file "b/c" in save "a", and no
  // such file can exist.
  size_t slash = o.args[1].find('/');
  if (slash == std::string::npos) Fail("name the file as SAVE/FILE");
  std::string save = o.args[1].substr(0, slash), name = o.args[1].substr(slash + 1);
  OpenForReading(o.args[0]);
  CardDirEntry e;
  std::vector<BYTE> data;
  if (McLookup(save.c_str(), name.c_str(), &e) != 0) Fail("no file " + o.args[1] + " on the card");
  if (McReadFileData(e, &data) != 0) Fail(o.args[1] + " is damaged on the card");
  // The output is also written through a temporary, so a failed write leaves any existing OUT as
  // it was.
  if (!WriteFileAtomically(o.args[2], [&](FILE* f) { return std::fwrite(data.data(), 1, data.size(), f) == data.size(); }))
    Fail("cannot write " + o.args[2]);
}

// Exit status 1 when anything is found.
bool Check(const Options& o) {
  Need(o, 1, 1);
  OpenForReading(o.args[0]);
  std::vector<std::string> findings = McCheckCard();
  for (const std::string& line : findings) std::fprintf(g_out, "%s\n", line.c_str());
  std::fprintf(g_out, findings.empty() ? "%s: no problems found\n" : "%s: %zu problems found\n", o.args[0].c_str(),
               findings.size());
  // main turns false into exit status 1, after the report has been printed.
  return findings.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // The file system traces its work on standard output; the tool's own output keeps it.
  int out = dup(fileno(stdout));
  // stdout is duplicated before it is redirected. The file system's traces go to /dev/null, and
  // the tool's output goes to the duplicate.
  if (out >= 0 && std::freopen("/dev/null", "w", stdout)) g_out = fdopen(out, "w");
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[1];
  // This stays true for every command but check.
  bool sound = true;
  try {
    Options o = ParseOptions(argc, argv);
    if (command == "format")
      Format(o);
    else if (command == "add")
      Add(o);
    else if (command == "add-save")
      AddSave(o);
    else if (command == "add-file")
      AddNamedFile(o);
    else if (command == "list")
      List(o);
    else if (command == "extract")
      Extract(o);
    else if (command == "check")
      sound = Check(o);
    else
      Fail("unknown command " + command + "\n" + kUsage);
  } catch (const Failure& e) {
    // The image is closed on both paths before the status is returned.
    McCloseImage();
    std::fprintf(stderr, "cardtool: %s\n", e.message.c_str());
    return 1;
  }
  McCloseImage();
  // g_out may be a stream of its own, so it is flushed before the status is returned.
  std::fflush(g_out);
  return sound ? 0 : 1;
}
