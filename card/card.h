// Memory-card saves: the card directory model, save titles, the save database
// record layout and check-out. Most operations are CLumioView members (app/lumio_view.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link.h"

#pragma pack(push, 1)
// One card directory entry in memory: a save (top level) or a file inside it.
// Also a file layout: the save database stores it byte for byte.
struct CardItem {
  int16_t recSize;       // 0: 250 when stored in the save database
  CardDirEntry entry;    // 2
  uint32_t children;     // 98: handle of the save's child slots (CardItemChildren), 0 = none
  int32_t childCount;    // 102
  BYTE reserved[8];      // 106
  char title[64];        // 114
  char rawTitle[64];     // 178
  int32_t totalSize;     // 242
  int32_t hasPicture;    // 246
};

// Header of one save-database record, also the entry type of g_dbIndex.
struct SaveRecordHeader {
  int16_t headerSize;  // 0: 298
  int16_t fileCount;   // 2
  int32_t length;      // 4: whole record, header included
  int32_t offset;      // 8: position of the record in its file
  int16_t mark;        // 12
  char name[17];       // 14
  char desc[17];       // 31
  CardItem save;       // 48
};
#pragma pack(pop)

static_assert(sizeof(CardItem) == 250);
static_assert(offsetof(CardItem, entry) == 2);
static_assert(offsetof(CardItem, entry) + offsetof(CardDirEntry, length) == 66);
static_assert(offsetof(CardItem, entry) + offsetof(CardDirEntry, firstCluster) == 70);
static_assert(offsetof(CardItem, entry) + offsetof(CardDirEntry, entryRef) == 74);
static_assert(offsetof(CardItem, entry) + offsetof(CardDirEntry, mode) == 78);
static_assert(offsetof(CardItem, entry) + offsetof(CardDirEntry, created) == 82);
static_assert(offsetof(CardItem, entry) + offsetof(CardDirEntry, modified) == 90);
static_assert(offsetof(CardItem, children) == 98);
static_assert(offsetof(CardItem, childCount) == 102);
static_assert(offsetof(CardItem, reserved) == 106);
static_assert(offsetof(CardItem, title) == 114);
static_assert(offsetof(CardItem, rawTitle) == 178);
static_assert(offsetof(CardItem, totalSize) == 242);
static_assert(offsetof(CardItem, hasPicture) == 246);
static_assert(sizeof(SaveRecordHeader) == 298);
static_assert(offsetof(SaveRecordHeader, fileCount) == 2);
static_assert(offsetof(SaveRecordHeader, length) == 4);
static_assert(offsetof(SaveRecordHeader, offset) == 8);
static_assert(offsetof(SaveRecordHeader, mark) == 12);
static_assert(offsetof(SaveRecordHeader, name) == 14);
static_assert(offsetof(SaveRecordHeader, desc) == 31);
static_assert(offsetof(SaveRecordHeader, save) == 48);

constexpr int CARD_ITEM_SIZE = 250;
// The most an 8 MB card holds: a directory entry that claims more is damage.
constexpr uint32_t CARD_MAX_FILE_BYTES = 8u * 1024 * 1024;
constexpr uint32_t CARD_MAX_FOLDER_ENTRIES = CARD_MAX_FILE_BYTES / 512;
// The entries the directory read takes (it leaves out the others as damage); whatever
// compares the card with that read takes the same.
inline bool CardFolderFits(const CardDirEntry& e) { return e.length <= CARD_MAX_FOLDER_ENTRIES; }
inline bool CardFileFits(const CardDirEntry& e) { return e.length <= CARD_MAX_FILE_BYTES; }
constexpr int SAVE_RECORD_HEADER_SIZE = 298;
constexpr int DB_MAX_RECORDS = 1000;

// ---- Card directory model ----
extern CardItem** g_cardItems;
extern int g_cardItemCount;
extern int g_cardItemCapacity;
extern CardDirEntry g_cardEntry;
extern int g_openSave;
extern char g_iconFileNames[3][64];
// Set when a file read of the card failed (the device refused the request or the
// reply's sum did not match); whoever needs whole files clears it and looks after.
extern int g_bCardReadFailed;

// A save's child slots live outside the 250-byte record (whose children
// field is only 4 bytes wide); the record holds a handle to them.
CardItem** CardItemChildren(const CardItem* save);
// Makes a slot array of the given size for the save (all null) and returns it.
CardItem** AllocCardItemChildren(CardItem* save, int slots);
// Releases the save's slot array (not the children) and clears the handle.
void FreeCardItemChildren(CardItem* save);
// Empties the whole model, array included (tests).
void ResetCardDirectoryState();
// True when a 64-byte entry name (terminated or not) contains part; the
// empty part is in every name.
bool CardNameContains(const char* name, std::string_view part);
// True when a file of a save is its icon.sys or, once that icon.sys has been
// read (iconNamesRead), one of the icon files it names (g_iconFileNames). An
// empty icon name names no file, so a short or damaged icon.sys never hides a
// save's data from its total or from the save database.
bool IsSaveIconFile(const char* name, bool iconNamesRead);

class CLumioView;
// The card status of port 0 (one exchange; a failed transfer ends the program).
uint32_t QueryCardStatus(CLumioView* view);
// Card queries for a look at the card that the user did not ask for (at start-up):
// they never end the program nor show a box. False when a transfer failed (the link
// is then ready for the next command) or a sum did not match.
bool PeekCardStatus(uint32_t* status);
// Find first in folder (its 64-byte name as the device gave it; empty: the root), or
// find next when folder is null; the entry goes to g_cardEntry.
bool PeekCardEntry(const char* folder, uint32_t* status);
// ---- The card last read ----
// What the last read of port 0 showed the user: the saves of a card (g_cardItems), a
// card that cannot be read, or no card.
enum class CardReadKind { kNone, kReadable, kUnreadable };
// A read of port 0 showed this; it forgets any change of card noted before.
void RememberCardRead(CardReadKind kind);
CardReadKind LastCardRead();
// The device told that the card in port 0 is not the one it had: nothing may change
// the card until it is read again.
void NoteCardChanged();
// A card status asked outside a read: one that is not what the last read showed (no card
// after a card was read, say) tells of another card. The status ends the device's own
// notice, so it is kept here.
void NoteCardStatus(uint32_t status);
// Before the first change of a command: true when the card in port 0 is the card last
// read, as far as the device tells (its change notice, kept until the next read) and
// its root lists exactly the saves of that read. Walks the root.
bool CardIsTheOneRead(CLumioView* view);
// Before the files of a save are read: the card is the one read (as above) and the save's
// own entries (its files' names, sizes, places and times) are as that read listed them,
// so that a file is read by the place and length the read gave. Walks the root and the
// save's folder.
bool SaveIsAsRead(CLumioView* view, const CardItem* save);
extern const char kNotTheCardReadMessage[];
// Puts it back to its start values (tests).
void ResetCardInPortState();
// True when the last directory read left something of the save out: file is then the
// name of the first file left out (an entry claiming more than a card holds, say), or
// empty when the listing of the save's folder itself was left out.
bool ReadLeftOutOfSave(const CardItem* save, std::string* file);

// ---- Save title conversion ----
void ConvertSjisTitle(const char* src, char* dst, int maxChars);
BYTE MapSjisSymbol(BYTE t);
void SubstituteTitleChars(const char* src, char* dst);

// ---- Save database ----
extern SaveRecordHeader* g_dbIndex;
extern int g_dbCount;
// The database and its work copy become the program's own files (no save dialog hands
// them out); the temporaries that a crash left beside them are removed.
void ClaimSaveDatabaseFiles();

// ---- Check-out ----
// At start: makes the record a check-out keeps while it changes the card one of the
// program's own files and, when a cut-off check-out left one, says what the card may
// lack and removes it; one that names a card not found in the port stays until that
// card is read.
void ReportCutOffCheckOut(CLumioView* view);
// After a read of a card: when the record that a check-out stopped by a card change left
// names this card (the card it wrote to, back in the port), says what the card lacks and
// removes the record.
void ReportCheckOutRecordOnRead(CLumioView* view);
