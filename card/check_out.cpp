// Check-out: database saves written back into save folders of the same name
// that already exist on the memory card.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/form_protocol.h"
#include "app/lumio_view.h"

namespace {
const char* const kCaption = "Corvane";
constexpr int64_t kClusterBytes = 1024;
const char* const kDatabaseUnreadableMessage =
    "The save database has changed or could not be read since its page was shown. Please show the page "
    "again and reselect.";

// What a check-out is about to change, kept in the data folder until it ends, so that
// the next start can say what a check-out cut off by a kill or a power cut cost the
// card. One line of header, then for each save a "save FOLDER CREATED TITLE" line (the
// folder's name and its created stamp in hexadecimal, as the card listed them) followed
// by a "file NAME" line (hexadecimal) for each card file deleted before its new copy
// goes in. The version before wrote "save TITLE" and "file NAME" as text under its own
// header; such a record is still read, but says nothing of the card it was made for.
const char kPendingName[] = "checkout.pending";
const char kPendingHeader[] = "Lumio check-out in progress, format 2";
const char kOldPendingHeader[] = "Lumio check-out in progress";
constexpr size_t kPendingMaxBytes = 64 * 1024;
constexpr size_t kPendingMaxText = 64;
constexpr size_t kNameBytes = sizeof(CardDirEntry::name);

std::string PendingPath() { return std::string(g_curDir) + "/" + kDataFolder + "/" + kPendingName; }

bool Printable(char c) { return c >= 0x20 && c <= 0x7E; }

// A name field as one line's text: printable characters only, never empty.
std::string LineText(const char* field, size_t size) {
  std::string text(field, strnlen(field, size));
  for (char& c : text)
    if (!Printable(c)) c = '?';
  return text.empty() ? "?" : text;
}

// Names are fixed 64-byte fields that need not hold a terminating zero.
bool SameName(const char* a, const char* b) { return std::strncmp(a, b, 64) == 0; }

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    const BYTE b = static_cast<const BYTE*>(data)[i];
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The bytes of an upper-case hexadecimal text; false for anything else.
bool FromHex(const std::string& text, std::string* bytes) {
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>(high << 4 | low);
  }
  return true;
}

// A name of the card from its hexadecimal text: 1 to 64 bytes, none of them zero.
bool NameFromHex(const std::string& text, std::string* name) {
  return FromHex(text, name) && !name->empty() && name->size() <= kNameBytes && name->find('\0') == std::string::npos;
}

// One save a check-out writes into, as its record names it.
struct PendingSave {
  std::string title;
  // The folder's name and created stamp on the card (an old record has none).
  std::string folder;
  CardTimeStamp created{};
  // The card files deleted before their new copies go in.
  std::vector<std::string> files;
};
using PendingSaves = std::vector<PendingSave>;

bool ParseSaveLine(const std::string& value, bool old, PendingSave* save) {
  if (old) {
    save->title = value;
    return value.size() <= kPendingMaxText;
  }
  const size_t folderEnd = value.find(' ');
  const size_t createdEnd = folderEnd == std::string::npos ? folderEnd : value.find(' ', folderEnd + 1);
  if (createdEnd == std::string::npos) return false;
  std::string created;
  if (!NameFromHex(value.substr(0, folderEnd), &save->folder) ||
      !FromHex(value.substr(folderEnd + 1, createdEnd - folderEnd - 1), &created) ||
      created.size() != sizeof save->created)
    return false;
  std::memcpy(&save->created, created.data(), sizeof save->created);
  save->title = value.substr(createdEnd + 1);
  return !save->title.empty() && save->title.size() <= kPendingMaxText;
}

// The saves and files of a record this program (or the version before) wrote whole;
// false for anything else. *old: the record says nothing of the card it was made for.
bool ParsePending(const std::string& text, PendingSaves* saves, bool* old) {
  if (text.empty() || text.size() > kPendingMaxBytes || text.back() != '\n') return false;
  size_t at = text.find('\n');
  const std::string header = text.substr(0, at);
  *old = header == kOldPendingHeader;
  if (!*old && header != kPendingHeader) return false;
  for (++at; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::string value = line.size() > 5 ? line.substr(5) : std::string();
    if (value.empty() || !std::all_of(value.begin(), value.end(), Printable)) return false;
    if (line.compare(0, 5, "save ") == 0) {
      saves->emplace_back();
      if (!ParseSaveLine(value, *old, &saves->back())) return false;
    } else if (line.compare(0, 5, "file ") == 0 && !saves->empty()) {
      std::string name = value;
      if (*old ? value.size() > kPendingMaxText : !NameFromHex(value, &name)) return false;
      saves->back().files.push_back(name);
    } else {
      return false;
    }
  }
  return !saves->empty() && std::all_of(saves->begin(), saves->end(), [](const auto& s) { return !s.files.empty(); });
}

// "A, B of the save "T"; C of the save "U"" for the saves that name files.
std::string FilesOfSaves(const PendingSaves& saves) {
  std::string text;
  for (const PendingSave& save : saves) {
    if (save.files.empty()) continue;
    if (!text.empty()) text += "; ";
    for (size_t f = 0; f < save.files.size(); ++f)
      text += (f > 0 ? ", " : "") + LineText(save.files[f].c_str(), save.files[f].size());
    text += " of the save \"" + save.title + "\"";
  }
  return text;
}

size_t SavesNamingFiles(const PendingSaves& saves) {
  return static_cast<size_t>(
      std::count_if(saves.begin(), saves.end(), [](const PendingSave& s) { return !s.files.empty(); }));
}

// What the start-up look found in port 0.
enum class CardLook {
  kUnread,   // no card, a card that cannot be read, or a device that did not answer
  kSame,     // the card the check-out wrote to
  kAnother,  // a card without one of the saves, or with one made at another time
};

const char kToldOnRead[] = " When that card is read again, Lumio says what it lacks.";

// kept: the record stays until its card is read, and the message says so.
std::string PendingMessage(const PendingSaves& saves, CardLook look, bool kept) {
  const std::string cutOff = "A check-out onto the memory card was cut off before it ended";
  const std::string files = FilesOfSaves(saves);
  const std::string again =
      SavesNamingFiles(saves) == 1 ? "Checking the save out again" : "Checking those saves out again";
  const std::string untilRead = kept ? kToldOnRead : "";
  if (look == CardLook::kAnother)
    return cutOff + ", and the memory card in port 0 is not the one it wrote to. These files may be missing from the "
                    "memory card it wrote to: " + files + ". " + again + " onto that card restores them." + untilRead;
  if (look == CardLook::kUnread)
    return cutOff + ". These files may be missing from the memory card: " + files + ". " + again + " restores them." +
           untilRead;
  if (!files.empty())
    return cutOff + ". These files are missing from the memory card: " + files + ". " + again + " restores them.";
  const bool one = saves.size() == 1;
  std::string titles;
  for (size_t i = 0; i < saves.size(); ++i)
    titles += (i == 0 ? "" : i + 1 == saves.size() ? " and " : ", ") + ("\"" + saves[i].title + "\"");
  return cutOff + ". No file is missing from the memory card, but the check-out may not have written every file of "
                  "the " + (one ? "save " : "saves ") + titles + "; checking " + (one ? "the save" : "those saves") +
         " out again finishes it.";
}

// The entries of a folder of the card in port 0 (folder: its 64-byte name as the device
// gave it; empty: the root); false when they could not all be read.
bool PeekFolder(const char* folder, std::vector<CardDirEntry>* entries) {
  uint32_t status;
  bool answered = PeekCardEntry(folder, &status);
  // A listing can hold no more entries than a card has room for.
  while (answered && status == 0 && entries->size() < CARD_MAX_FOLDER_ENTRIES) {
    entries->push_back(g_cardEntry);
    answered = PeekCardEntry(nullptr, &status);
  }
  return answered && status != 0 && status != CARD_STATUS_CHANGED;
}

// Lists the files of a save folder of a card (its root entry); false when it cannot.
using FolderLister = std::function<bool(const CardDirEntry& folder, std::vector<CardDirEntry>* files)>;

// Whether the card of this root is the one the check-out wrote to (every save's folder
// there with the created stamp it had) and, when it is, which of the named files it
// lacks: those stay in saves, the others are taken out.
CardLook CompareCard(PendingSaves* saves, const std::vector<CardDirEntry>& root, const FolderLister& list) {
  std::vector<const CardDirEntry*> folders;
  for (const PendingSave& save : *saves) {
    const auto folder =
        std::find_if(root.begin(), root.end(), [&](const auto& e) { return SameName(e.name, save.folder.c_str()); });
    if (folder == root.end() || std::memcmp(&folder->created, &save.created, sizeof save.created) != 0)
      return CardLook::kAnother;
    folders.push_back(&*folder);
  }
  PendingSaves lacking = *saves;
  for (size_t i = 0; i < lacking.size(); ++i) {
    std::vector<CardDirEntry> files;
    if (!list(*folders[i], &files)) return CardLook::kUnread;
    std::erase_if(lacking[i].files, [&](const std::string& name) {
      return std::any_of(files.begin(), files.end(), [&](const auto& e) { return SameName(e.name, name.c_str()); });
    });
  }
  *saves = std::move(lacking);
  return CardLook::kSame;
}

// The card in port 0, asked of the device.
CardLook LookAtCard(PendingSaves* saves) {
  uint32_t status;
  std::vector<CardDirEntry> root;
  const char rootName[kNameBytes] = {};
  if (!PeekCardStatus(&status) || status != CARD_STATUS_CARD || !PeekFolder(rootName, &root)) return CardLook::kUnread;
  return CompareCard(saves, root, [](const CardDirEntry& folder, std::vector<CardDirEntry>* files) {
    return PeekFolder(folder.name, files);
  });
}

// The card the directory read just took; a save it did not read whole cannot tell.
CardLook LookAtCardRead(PendingSaves* saves) {
  std::vector<CardDirEntry> root;
  for (int k = 0; k < g_cardItemCount; ++k) root.push_back(g_cardItems[k]->entry);
  return CompareCard(saves, root, [](const CardDirEntry& folder, std::vector<CardDirEntry>* files) {
    CardItem** end = g_cardItems + g_cardItemCount;
    CardItem** save =
        std::find_if(g_cardItems, end, [&](const CardItem* s) { return std::memcmp(&s->entry, &folder, sizeof folder) == 0; });
    std::string leftOut;
    if (save == end || ReadLeftOutOfSave(*save, &leftOut)) return false;
    CardItem** children = CardItemChildren(*save);
    for (int j = 0; children && j < (*save)->childCount; ++j)
      if (children[j]) files->push_back(children[j]->entry);
    return true;
  });
}

const char* FolderName(const SaveRecordHeader& record) { return record.save.entry.name; }

// The last card save whose folder has the record's folder name, or null.
CardItem* FindCardSave(const SaveRecordHeader& record) {
  CardItem* found = nullptr;
  for (int k = 0; k < g_cardItemCount; ++k)
    if (SameName(g_cardItems[k]->entry.name, FolderName(record))) found = g_cardItems[k];
  return found;
}

CardItem* FindChild(const CardItem* save, const char* name) {
  CardItem** children = CardItemChildren(save);
  const int childCount = save->childCount;
  for (int j = 0; children && j < childCount; ++j)
    if (children[j] && SameName(children[j]->entry.name, name)) return children[j];
  return nullptr;
}

bool ReadStoredFile(FILE* db, CardItem* file) { return std::fread(file, sizeof *file, 1, db) == 1; }

bool SkipData(FILE* db, const CardItem& file) {
  return std::fseek(db, static_cast<long>(file.entry.length), SEEK_CUR) == 0;
}

void SendEntry(const CardDirEntry& entry) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&entry);
  for (size_t i = 0; i < sizeof entry; ++i) SendByte(bytes[i]);
}

// A failed transfer ends the program; linkLost runs first.
void EndIfLinkLost(CLumioView* view, const std::function<void()>& linkLost = {}) {
  if (!g_bCommError) return;
  if (linkLost) linkLost();
  view->OnCommunicationError();
}

// The end of a command message: a refused sum is reported and the operation
// goes on; a failed transfer ends the program.
int EndExchange(CLumioView* view, const std::function<void()>& linkLost = {}) {
  const int verdict = view->EndSendReporting();
  EndIfLinkLost(view, linkLost);
  return verdict;
}

// How the device answered a command that changes the card.
enum class Outcome { kDone, kRefused, kUnknown };

// The end of a command message and the device's status word after it: done when both
// sums matched and the status is the one expected; unknown when a sum did not match.
// linkLost runs before a failed transfer ends the program.
Outcome Answer(CLumioView* view, uint32_t expected, uint32_t* status, const std::function<void()>& linkLost = {}) {
  const int verdict = EndExchange(view, linkLost);
  *status = ReceiveLong();
  const int sum = view->VerifyReceiveReporting();
  // A refused message is never carried out; a reply that does not add up may hide either answer.
  if (verdict != 0) {
    *status = 0;
    return Outcome::kRefused;
  }
  if (sum != 0) return Outcome::kUnknown;
  if (*status == CARD_STATUS_CHANGED) NoteCardChanged();
  return *status == expected ? Outcome::kDone : Outcome::kRefused;
}

// Why the device did not carry out a command, when its status says.
const char* FailureCause(uint32_t status) {
  switch (status) {
    case CARD_STATUS_PC_DISK_FULL: return ": the PC's disk is full, so the memory card image could not be written";
    case CARD_STATUS_PC_WRITE_FAILED: return ": the memory card image could not be written on the PC";
    default: return "";
  }
}

void SetCardClock(CLumioView* view) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  SendCommand(CMD_SET_CLOCK);
  for (WORD part : {now.wHour, now.wMinute, now.wSecond, now.wDay, now.wMonth}) SendByte(static_cast<BYTE>(part));
  SendByte(static_cast<BYTE>(now.wYear & 0xFF));
  SendByte(static_cast<BYTE>(now.wYear >> 8));
  EndExchange(view);
}

void ReportMissing(CLumioView* view, const SaveRecordHeader& record) {
  char text[160];
  std::snprintf(text, sizeof text, "Game Save for %.64s does not exist. Please make a save using the specfic game.",
                record.save.title);
  view->MessageBox(text, kCaption, MB_OK);
}

int64_t ClustersOf(uint32_t length) { return (int64_t{length} + kClusterBytes - 1) / kClusterBytes; }

// Clusters the selected records take on the card: every stored file takes whole
// 1 KB clusters, less those of the card files of the same names that it replaces;
// a new file's entry may need a new cluster of its save's directory, which holds two
// entries to a cluster. False when a record cannot be read.
bool ClustersNeeded(CLumioView* view, const std::vector<int>& selections, int64_t* need) {
  *need = 0;
  for (int n : selections) {
    const SaveRecordHeader& record = g_dbIndex[n];
    for (int k = 0; k < g_cardItemCount; ++k) {
      const CardItem* save = g_cardItems[k];
      if (!SameName(save->entry.name, FolderName(record))) continue;
      FILE* db = view->OpenDatabaseRecord(&record);
      bool read = db != nullptr;
      int64_t newEntries = 0;
      for (int f = 0; read && f < record.fileCount; ++f) {
        CardItem file;
        read = ReadStoredFile(db, &file) && SkipData(db, file);
        if (!read) break;
        *need += ClustersOf(file.entry.length);
        if (const CardItem* old = FindChild(save, file.entry.name))
          *need -= ClustersOf(old->entry.length);
        else
          ++newEntries;
      }
      if (db) view->CloseFile(db);
      if (!read) return false;
      // An odd entry count leaves the second half of the directory's last cluster free.
      const int64_t vacant = save->entry.length % 2;
      *need += std::max<int64_t>(0, newEntries - vacant + 1) / 2;
    }
  }
  return true;
}

// What tells a save folder from another of its name: its place, its first cluster and
// its created stamp (its length and modified stamp follow the check-out's own writes).
bool SameFolder(const CardDirEntry& a, const CardDirEntry& b) {
  return SameName(a.name, b.name) && a.entryRef == b.entryRef && a.firstCluster == b.firstCluster &&
         std::memcmp(&a.created, &b.created, sizeof a.created) == 0;
}

enum class Folder { kFound, kGone, kNotTheOneRead };

// The save folder's entry as the card's root listing gives it now.
Folder FindFolderEntry(CLumioView* view, const CardItem* save, CardDirEntry* entry) {
  char root[64] = {};
  int status = view->FindFirstCardEntry(root);
  if (g_bCommError) view->OnCommunicationError();
  while (status == 0 && !SameName(g_cardEntry.name, save->entry.name)) status = view->FindNextCardEntry();
  if (static_cast<uint32_t>(status) == CARD_STATUS_CHANGED) {
    NoteCardChanged();
    return Folder::kNotTheOneRead;
  }
  if (status != 0) return Folder::kGone;
  if (!SameFolder(g_cardEntry, save->entry)) return Folder::kNotTheOneRead;
  *entry = g_cardEntry;
  return Folder::kFound;
}

void ReportFolderNotRead(CLumioView* view, const CardItem* save, const SaveRecordHeader& record) {
  char text[300];
  std::snprintf(text, sizeof text,
                "The save folder %s of \"%.64s\" on the memory card is not the one that was read: the memory card was "
                "changed since. Nothing was written to it. Check-out stopped.",
                LineText(save->entry.name, kNameBytes).c_str(), record.save.title);
  view->MessageBox(text, kCaption, MB_OK);
}

// A command of the check-out on one file, for the message of a stop at it: said as what
// failed, and as what ran when a card was taken out or changed ("%s": the file's name).
struct FileStep {
  bool deleting;
  const char* failed;
  const char* whileChanged;
};
constexpr FileStep kDeleting = {
    true, "Error deleting file %s",
    "While %s was deleted from Memory card, the memory card in port 0 was taken out or changed"};
constexpr FileStep kCopying = {
    false, "Error copying %s to Memory card",
    "While %s was copied to Memory card, the memory card in port 0 was taken out or changed"};
constexpr FileStep kSilentWhileCopying = {false, "The Tarrow stopped answering while %s was copied",
                                          kCopying.whileChanged};

// Stops the check-out with a message that names the file and what became of it. The
// card's own copy of the file (hadOldCopy) is missing once its delete was carried out,
// and may be when an answer was lost. A card taken out or changed while a command ran may
// have taken that command, so that card may lack its copy: *cardMayLack names the file.
bool Stopped(CLumioView* view, const FileStep& step, const char* title, const CardItem& file, uint32_t status,
             Outcome outcome, bool hadOldCopy, std::string* cardMayLack) {
  const std::string name(file.entry.name, strnlen(file.entry.name, sizeof file.entry.name));
  const bool changed = outcome == Outcome::kRefused && status == CARD_STATUS_CHANGED;
  const bool certain = !step.deleting && outcome == Outcome::kRefused && !changed;
  const bool atStake = hadOldCopy && (!step.deleting || outcome == Outcome::kUnknown || changed);
  char text[800];
  int n = std::snprintf(text, sizeof text, changed ? step.whileChanged : step.failed, name.c_str());
  n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s. Check-out stopped.",
                     outcome == Outcome::kRefused && !changed ? FailureCause(status) : "");
  if (atStake) {
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                  " %s %s missing from the save \"%.64s\" on the memory card%s; checking the save out again%s "
                  "restores it.%s",
                  name.c_str(), certain ? "is now" : "may be", title, changed ? " that was in port 0" : "",
                  changed ? " onto that card" : "", changed ? kToldOnRead : "");
    if (changed) *cardMayLack = name;
  }
  view->MessageBox(text, kCaption, MB_OK);
  return false;
}

// One stored file onto the card: the card file of the same name goes first, and
// the file is added only when that delete was carried out. False (after a message
// naming the file) when the device did not carry out the delete or the add.
bool WriteStoredFile(CLumioView* view, const CardItem* save, const char* title, const CardDirEntry& parent,
                     const CardItem& file, const BYTE* data, std::string* cardMayLack) {
  uint32_t status = 0;
  const CardItem* old = FindChild(save, file.entry.name);
  if (old) {
    g_cardEntry = old->entry;
    SendCommand(CMD_DELETE_FILE);
    SendEntry(g_cardEntry);
    const Outcome deleted = Answer(view, 0, &status);
    if (deleted != Outcome::kDone) return Stopped(view, kDeleting, title, file, status, deleted, true, cardMayLack);
  }
  const uint32_t length = file.entry.length;
  SendCommand(CMD_ADD_FILE);
  SendEntry(parent);
  for (int c = 0; c < 32; ++c) SendByte(static_cast<BYTE>(file.entry.name[c]));
  SendLong(length);
  char statusText[100];
  std::snprintf(statusText, sizeof statusText, "Copying (%.64s) to Memory card", file.entry.name);
  view->SetStatusText(statusText);
  view->SetProgressRange(static_cast<int>(length / LINK_BLOCK_SIZE));
  for (uint32_t at = 0; at < length; ++at) {
    SendByte(data[at]);
    if ((at + 1) % LINK_BLOCK_SIZE == 0) view->StepProgress();
  }
  // Should the program end here, the user still learns what the card may have lost.
  auto linkLost = [&] {
    if (old) Stopped(view, kSilentWhileCopying, title, file, 0, Outcome::kUnknown, true, cardMayLack);
  };
  EndIfLinkLost(view, linkLost);
  const Outcome added = Answer(view, 0, &status, linkLost);
  view->ResetProgress();
  if (added != Outcome::kDone)
    return Stopped(view, kCopying, title, file, status, added, old != nullptr, cardMayLack);
  return true;
}

// False when the check-out stopped at a file (*cardMayLack: as Stopped gives it).
bool RestoreRecord(CLumioView* view, const SaveRecordHeader& record, std::string* cardMayLack) {
  const CardItem* save = FindCardSave(record);
  if (!save) {
    ReportMissing(view, record);
    return true;
  }
  SetCardClock(view);
  CardDirEntry parent;
  switch (FindFolderEntry(view, save, &parent)) {
    case Folder::kFound: break;
    case Folder::kGone: ReportMissing(view, record); return true;
    case Folder::kNotTheOneRead: ReportFolderNotRead(view, save, record); return false;
  }
  FILE* db = view->OpenDatabaseRecord(&record);
  if (!db) {
    view->MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
    return false;
  }
  bool written = true;
  const int fileCount = record.fileCount;
  for (int f = 0; f < fileCount; ++f) {
    SetCardClock(view);
    CardItem file;
    if (!ReadStoredFile(db, &file)) {
      view->MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
      written = false;
      break;
    }
    if (CardNameContains(file.entry.name, "icon.sys")) {
      SkipData(db, file);
      continue;
    }
    // The data is read before the command starts, so a read failure sends nothing.
    const uint32_t length = file.entry.length;
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[static_cast<size_t>(length) + 1]);
    if (!data || std::fread(data.get(), 1, length, db) != length) {
      view->MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
      written = false;
      break;
    }
    written = WriteStoredFile(view, save, record.save.title, parent, file, data.get(), cardMayLack);
    if (!written) break;
  }
  view->CloseFile(db);
  return written;
}

// The card save a record is checked out into, as the record of the check-out names it;
// the save is named as its pages show it: by its title, or by its folder without one.
PendingSave PendingSaveOf(const SaveRecordHeader& record, const CardItem* save) {
  PendingSave pending;
  const bool titled = record.save.title[0] != 0;
  pending.title = LineText(titled ? record.save.title : FolderName(record), titled ? sizeof record.save.title : kNameBytes);
  pending.folder.assign(save->entry.name, strnlen(save->entry.name, kNameBytes));
  pending.created = save->entry.created;
  return pending;
}

// The text of a check-out record: its header, then each save that names files, with them.
std::string PendingText(const PendingSaves& saves) {
  std::string text = std::string(kPendingHeader) + "\n";
  for (const PendingSave& save : saves) {
    if (save.files.empty()) continue;
    text += "save " + Hex(save.folder.data(), save.folder.size()) + " " + Hex(&save.created, sizeof save.created) +
            " " + save.title + "\n";
    for (const std::string& file : save.files) text += "file " + Hex(file.data(), file.size()) + "\n";
  }
  return text;
}

// What the check-out is about to change: each save it writes into and the card files it
// deletes there before their new copies go in. False when a database record cannot be read.
bool DescribeCheckOut(CLumioView* view, const std::vector<int>& selections, PendingSaves* saves) {
  for (int n : selections) {
    const SaveRecordHeader& record = g_dbIndex[n];
    const CardItem* save = FindCardSave(record);
    if (!save) continue;
    FILE* db = view->OpenDatabaseRecord(&record);
    bool read = db != nullptr;
    PendingSave pending = PendingSaveOf(record, save);
    for (int f = 0; read && f < record.fileCount; ++f) {
      CardItem file;
      read = ReadStoredFile(db, &file) && SkipData(db, file);
      if (read && !CardNameContains(file.entry.name, "icon.sys") && FindChild(save, file.entry.name))
        pending.files.emplace_back(file.entry.name, strnlen(file.entry.name, kNameBytes));
    }
    if (db) view->CloseFile(db);
    if (!read) return false;
    saves->push_back(std::move(pending));
  }
  return true;
}

// What is at the record's path: false when nothing is; *regular when it is a file, whose
// text (its first bytes, more than a record may hold) is read.
bool ReadPending(const std::string& path, bool* regular, std::string* text) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (!std::filesystem::exists(status)) return false;
  *regular = std::filesystem::is_regular_file(status);
  if (FILE* f = *regular ? std::fopen(path.c_str(), "rb") : nullptr) {
    text->resize(kPendingMaxBytes + 1);
    text->resize(std::fread(text->data(), 1, text->size(), f));
    std::fclose(f);
  }
  return true;
}
}  // namespace

BOOL CLumioView::RestoreSavesToCard(const char* postData) {
  if (!g_bCardRead) {
    MessageBox("Memory card not read. Please read Memory card.", kCaption, MB_OK);
    return 0;
  }
  // The space and the files to replace are reckoned from the card read.
  if (!CardIsTheOneRead(this)) {
    MessageBox(kNotTheCardReadMessage, kCaption, MB_OK);
    return 0;
  }
  SendCommand(CMD_CARD_INFO);
  EndExchange(this);
  const uint32_t info = ReceiveLong();
  const auto freeKb = static_cast<int32_t>(ReceiveLong());
  // The device met another card than the one read where it counted the free space.
  if (VerifyReceiveReporting() == 0 && info == CARD_STATUS_CHANGED) {
    NoteCardChanged();
    MessageBox(kNotTheCardReadMessage, kCaption, MB_OK);
    return 0;
  }

  std::vector<int> selections;
  if (!CollectSelections(postData, "MCDAT", &selections) || !SelectionsInRange(selections, 0, g_dbCount - 1)) {
    MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return 0;
  }
  if (selections.empty()) {
    MessageBox("There is nothing selected", kCaption, MB_OK);
    return 0;
  }
  for (size_t i = 0; i < selections.size(); ++i)
    for (size_t j = 0; j < selections.size(); ++j)
      if (i != j && std::strncmp(g_dbIndex[selections[i]].save.title, g_dbIndex[selections[j]].save.title, 64) == 0) {
        MessageBox("Duplicate saves for the same game selected. Please reselect.", kCaption, MB_OK);
        return 0;
      }

  int64_t need;
  if (!ClustersNeeded(this, selections, &need)) {
    MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
    return 0;
  }
  // The card's free space in KB is its count of free 1 KB clusters.
  if (need > freeKb) {
    MessageBox("Not enough space on memory card. Please reselect less files.", kCaption, MB_OK);
    return 0;
  }
  PendingSaves saves;
  if (!DescribeCheckOut(this, selections, &saves)) {
    MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
    return 0;
  }
  // Nothing is deleted from the card before the record of it is on the PC's disk.
  const bool deletes = SavesNamingFiles(saves) > 0;
  const std::string pending = PendingText(saves);
  if (deletes && !WriteFileAtomically(PendingPath(), pending.data(), pending.size())) {
    const std::string text = "The check-out was not started: its record " + PendingPath() + " could not be written (" +
                             std::strerror(errno) + ").";
    MessageBox(text.c_str(), kCaption, MB_OK);
    return 0;
  }
  // A stop leaves the card changed up to the file named, so it is read again; its
  // message says what the card lost, so the record goes once a user has read it.
  // A message the closing window answered was never read: the next start tells it.
  // A card taken out or changed may lack the file then under way, which no message can
  // know: the record, now of that file alone, stays until that card is read again.
  bool told = true;
  bool waits = false;
  for (int n : selections) {
    std::string cardMayLack;
    if (RestoreRecord(this, g_dbIndex[n], &cardMayLack)) continue;
    told = AfxLastMessageBoxSeen();
    if (!cardMayLack.empty()) {
      PendingSave lacking = PendingSaveOf(g_dbIndex[n], FindCardSave(g_dbIndex[n]));
      lacking.files = {cardMayLack};
      const std::string text = PendingText({lacking});
      // Should it not be written, the record of the whole check-out stays instead.
      WriteFileAtomically(PendingPath(), text.data(), text.size());
      waits = true;
    }
    break;
  }
  if (deletes && told && !waits) std::remove(PendingPath().c_str());
  return 1;
}

void ReportCutOffCheckOut(CLumioView* view) {
  const std::string path = PendingPath();
  ClaimOwnFile(std::string(g_curDir) + "/" + kDataFolder, kPendingName, "the record of a check-out in progress");
  bool regular = false;
  std::string text;
  if (!ReadPending(path, &regular, &text)) return;
  PendingSaves saves;
  bool old = false;
  // A record that names its card stays until that card is found and told what it lacks.
  bool waits = false;
  if (ParsePending(text, &saves, &old)) {
    // The device is asked what the card in the port holds; an old record cannot tell that card.
    const CardLook look = old ? CardLook::kUnread : LookAtCard(&saves);
    waits = !old && look != CardLook::kSame;
    view->MessageBox(PendingMessage(saves, look, waits).c_str(), kCaption, MB_OK);
  } else {
    const std::string warning = "A check-out onto the memory card may have been cut off before it ended, and its "
                                "record " + path + " could not be read. Files of the saves it wrote may be missing "
                                "from the memory card; checking those saves out again restores them.";
    view->MessageBox(warning.c_str(), kCaption, MB_OK);
  }
  // Only a file is ours to remove: anything else by that name was put there by someone else.
  // A message the closing window answered was never read: the next start tells it again.
  if (regular && !waits && AfxLastMessageBoxSeen()) std::remove(path.c_str());
}

void ReportCheckOutRecordOnRead(CLumioView* view) {
  const std::string path = PendingPath();
  bool regular = false;
  std::string text;
  PendingSaves saves;
  bool old = false;
  // Only a whole record of this version names its card; anything else is the next start's.
  if (!ReadPending(path, &regular, &text) || !ParsePending(text, &saves, &old) || old ||
      LookAtCardRead(&saves) != CardLook::kSame)
    return;
  view->MessageBox(PendingMessage(saves, CardLook::kSame, false).c_str(), kCaption, MB_OK);
  if (AfxLastMessageBoxSeen()) std::remove(path.c_str());
}
