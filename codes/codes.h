// Cheat codes: the device's code list, its indexes and editing, merge,
// transfer and code files.
//
// A position is a pointer to a record inside a buffer that holds records in
// the code-list layout (the list buffer, a code-file body, the import buffer).
// Operations that find a record give null where there is none (CODELIST_NONE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32/win32.h"

// Failure results of the code-list operations.
constexpr int CODELIST_NONE = -2;     // no such record, an empty list or a full table
constexpr int CODELIST_NO_ROOM = -3;  // the list would pass its 130,944-byte area

constexpr uint32_t CODELIST_MAX_GAMES = 4095;
constexpr int CODELIST_MAX_CHEATS = 255;
constexpr int CODELIST_MAX_CODES = 63;
// Longest display texts of names; working buffers hold one more byte.
constexpr int CODELIST_GAME_NAME_MAX = 31;
constexpr int CODELIST_CHEAT_NAME_MAX = 255;
constexpr size_t CODELIST_AREA_SIZE = 130944;       // the list area that reaches the device
constexpr size_t CODELIST_BUFFER_SIZE = 1048576;    // the list buffer in memory
constexpr int CODELIST_INDEX_SLOTS = 4096;          // slot 0 unused
constexpr size_t CODELIST_IMAGE_SIZE = 131072;      // the device's block
constexpr size_t CODELIST_IMAGE_LIST_OFFSET = 128;  // where the list area starts in it
constexpr size_t CODE_RECORD_SIZE = 8;
constexpr size_t CODEFILE_BODY_MAX = 1048576;  // the import buffer
constexpr BYTE CHEAT_ACTIVE = 0x80;

// ---- Module state ----
extern BYTE* g_codeList;      // null until the first download
extern BYTE** g_gameIndex;    // slots 1..count: games in sorted order
extern BYTE** g_cheatIndex;   // slots 1..count: cheats of the game it was built for
extern int g_bGameFound;      // set by CodeListAddGame when the name was already there
extern BYTE* g_codeListImage; // the block of the last download, null before it
extern BYTE* g_importBuf;     // the body being merged; null when no merge runs

// Puts the code-list module back to its start values (tests).
void ResetCodeListState();

// ---- Format, dictionary and walkers ----
uint32_t CodeListReadWord(const BYTE* p);  // big-endian
void CodeListWriteWord(BYTE* p, uint32_t value);
BYTE* CodeListSkipGame(BYTE* game);
BYTE* CodeListSkipCheat(BYTE* cheat);
uint32_t CodeListGetGameCount();  // 0 when no list is loaded
void CodeListSetGameCount(uint32_t n);
int CodeListGetCheatCount(BYTE* game);
void CodeListSetCheatCount(BYTE* game, int count);
int CodeListGetCodeCount(BYTE* cheat);
// Code k (from 1) of the cheat; null when the cheat is null or k is out of range.
BYTE* CodeListGetCode(BYTE* cheat, int k);
BYTE* CodeListNextCode(BYTE* code);
// Writes the display text of a stored name (flag 0x80 puts "* " first); the
// text is cut to fit outSize. Returns the length of the full display text.
size_t CodeListExpandName(char* out, size_t outSize, const BYTE* name, BYTE flag);
// The sort key of a stored name: its display text with a-z upper-cased.
void CodeListSortKey(char key[CODELIST_GAME_NAME_MAX + 1], const BYTE* name);
// Writes to out (maxDisplay + 1 bytes) the stored name whose display text is
// the first maxDisplay characters of name's; a word that does not fit whole is
// spelled out as far as it fits. True when the name was cut.
bool CodeListCutName(BYTE* out, const BYTE* name, size_t maxDisplay);
// Checks that `count` game records lie inside [records, records + size); *used
// gets their length. Nothing is read outside the range. Names of any length
// pass: they are kept as stored and cut where they are shown or merged.
bool CodeListCheckRecords(const BYTE* records, size_t size, uint32_t count, size_t* used);

// ---- Indexes and editing ----
// Replaces the list with the given bytes (at most the list area is taken) and
// builds the game index. Null, with the old list kept, when the bytes do not
// hold a sound list.
BYTE* CodeListLoad(const BYTE* source, size_t length);
void CodeListBuildGameIndex();
BYTE* CodeListGetGame(int n);
int CodeListFindGame(const BYTE* name);
int CodeListAddGame(const BYTE* name);
BYTE* CodeListGetEnd();
int CodeListBuildCheatIndex(int n);
BYTE* CodeListGetCheat(BYTE* game, int j);
int CodeListAddCheat(BYTE* game, const BYTE* name);
int CodeListAddCode(BYTE* cheat, uint32_t address, uint32_t value);
int CodeListDeleteGame(int n);
int CodeListDeleteCheat(BYTE* game, int j);
int CodeListDeleteCode(BYTE* cheat, int k);
int CodeListSetCheatActive(int n, int j, int on);
void MoveBytes(BYTE* destination, const BYTE* source, size_t length);
int CodeListIncGameCount();
int CodeListDecGameCount();
int CodeListIncCheatCount(BYTE* game);
int CodeListDecCheatCount(BYTE* game);
int CodeListIncCodeCount(BYTE* cheat);
int CodeListDecCodeCount(BYTE* cheat);

// ---- Merge of a code-file body (little-endian count, then game records) ----
// 1 after the merge; CODELIST_NONE, with nothing changed, when no list is
// loaded, a merge already runs or the body is not sound.
int CodeListMergeFile(const BYTE* body, size_t length);
uint32_t ImportGetGameCount();
void ImportBuildGameIndex();
BYTE* ImportGetGame(int n);
int ImportBuildCheatIndex(int n);
BYTE* ImportGetCheat(BYTE* game, int j);
int ImportIsCheatActive(int n, int j);
void CodeListMergeImport();

// ---- Code files ----
// Writes "TVKF", the number of games (little-endian) and the games' records in
// the given order, through a temporary file that replaces `path` when complete.
bool WriteCodeFile(const char* path, const std::vector<int>& games);

// Messages of the code-list commands and transfers (caption "Corvane").
extern const char* const kCodeListDamagedMessage;
// The code list is reached only while no memory card is in port 0.
extern const char* const kCardInPortHint;
extern const char* const kCodeFileDamagedMessage;
extern const char* const kNoCodeListMessage;
extern const char* const kCodeFileUnreadableMessage;
extern const char* const kCodeFileDownloadFailedMessage;
