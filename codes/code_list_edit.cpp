// The code list in memory: loading, the sorted game index, the cheat index,
// and finding, adding and deleting games, cheats and codes in place.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codes/codes.h"

// The list buffer holds CODELIST_BUFFER_SIZE bytes and is zero-filled at load: bytes past the
// list's end start out as zero.
BYTE* g_codeList = nullptr;
// Slot n, counting from 1, points at the nth game in key order; slot 0 is not used.
BYTE** g_gameIndex = nullptr;
// Slots 1 to count point at the cheats of the game last given to CodeListBuildCheatIndex. Any
// insertion or deletion moves records and leaves these pointers stale.
BYTE** g_cheatIndex = nullptr;
// Set to 1 by CodeListAddGame when the name's key is already present, and cleared at every call.
int g_bGameFound = 0;

namespace {
using GameKey = char[CODELIST_GAME_NAME_MAX + 1];

// Per game in block order its sort key and position, and which of them each
// index slot holds: keys are computed once per index build, not once per comparison.
struct IndexScratch {
  // keys[i] and games[i] belong to game i in block order, counting from 1.
  GameKey keys[CODELIST_INDEX_SLOTS];
  BYTE* games[CODELIST_INDEX_SLOTS];
  // slotGame[n] is the block number of the game at sorted slot n.
  uint16_t slotGame[CODELIST_INDEX_SLOTS];
};
IndexScratch* s_index = nullptr;

// Valid only for slots built by the last index build.
const char* SlotKey(uint32_t n) { return s_index->keys[s_index->slotGame[n]]; }

void FreeCodeList() {
  std::free(g_codeList);
  std::free(g_gameIndex);
  std::free(g_cheatIndex);
  std::free(s_index);
  g_codeList = nullptr;
  g_gameIndex = nullptr;
  g_cheatIndex = nullptr;
  s_index = nullptr;
}

// Includes the count word; walks the whole list on every call.
size_t ListLength() { return static_cast<size_t>(CodeListGetEnd() - g_codeList); }

// Measures the expanded length without writing anything.
size_t DisplayLength(const BYTE* name) { return CodeListExpandName(nullptr, 0, name, 0); }

// The first index slot whose key is not below `key`; count + 1 when there is none.
uint32_t LowerBoundSlot(const char* key) {
  // Searches slots 1 to count. With keys "A", "C", "E" and key "D": mid 2 holds "C" < "D", so low
  // becomes 3; mid 3 holds "E", so high becomes 3, and 3 is returned.
  uint32_t low = 1;
  uint32_t high = CodeListGetGameCount() + 1;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (std::strcmp(SlotKey(mid), key) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Inserts `size` bytes at p: everything from p to the list's end moves up.
void OpenGap(BYTE* p, size_t size) {
  // The end is found by walking the current counts, so callers change a count only after the gap
  // is open. The room past the end is checked by the callers against CODELIST_AREA_SIZE.
  BYTE* end = CodeListGetEnd();
  MoveBytes(p + size, p, static_cast<size_t>(end - p));
}

// Removes [from, to): everything after it moves down; the freed bytes stay.
void CloseGap(BYTE* from, BYTE* to) {
  // The bytes between the new end and the old end keep their old contents.
  BYTE* end = CodeListGetEnd();
  MoveBytes(from, to, static_cast<size_t>(end - to));
}

BYTE* FlagsOf(BYTE* cheat) { return cheat + std::strlen(reinterpret_cast<char*>(cheat)) + 1; }
}  // namespace

void ResetCodeListState() {
  FreeCodeList();
  g_bGameFound = 0;
  std::free(g_codeListImage);
  g_codeListImage = nullptr;
  std::free(g_importBuf);
  g_importBuf = nullptr;
}

void MoveBytes(BYTE* destination, const BYTE* source, size_t length) {
  if (length > 0) std::memmove(destination, source, length);
}

// Nothing changes unless the records pass the check and all four allocations succeed; the list
// loaded before stays in place otherwise. The length is capped, so image bytes past the area are
// ignored.
BYTE* CodeListLoad(const BYTE* source, size_t length) {
  length = std::min(length, CODELIST_AREA_SIZE);
  size_t used;
  if (length < 4 || !CodeListCheckRecords(source + 4, length - 4, CodeListReadWord(source), &used)) return nullptr;
  auto* list = static_cast<BYTE*>(std::calloc(CODELIST_BUFFER_SIZE, 1));
  auto** games = static_cast<BYTE**>(std::calloc(CODELIST_INDEX_SLOTS, sizeof(BYTE*)));
  auto** cheats = static_cast<BYTE**>(std::calloc(CODELIST_INDEX_SLOTS, sizeof(BYTE*)));
  auto* scratch = static_cast<IndexScratch*>(std::calloc(1, sizeof(IndexScratch)));
  if (!list || !games || !cheats || !scratch) {
    std::free(list);
    std::free(games);
    std::free(cheats);
    std::free(scratch);
    return nullptr;
  }
  FreeCodeList();
  g_codeList = list;
  g_gameIndex = games;
  g_cheatIndex = cheats;
  s_index = scratch;
  // The whole given length is copied, not just the records that were checked.
  std::memcpy(g_codeList, source, length);
  CodeListBuildGameIndex();
  return g_codeList;
}

void CodeListBuildGameIndex() {
  if (!g_codeList) return;
  // Clearing every slot leaves the slots past count null.
  std::memset(g_gameIndex, 0, CODELIST_INDEX_SLOTS * sizeof(BYTE*));
  uint32_t count = CodeListGetGameCount();
  IndexScratch& x = *s_index;
  BYTE* game = g_codeList + 4;
  bool sorted = true;
  for (uint32_t i = 1; i <= count; ++i) {
    x.games[i] = game;
    CodeListSortKey(x.keys[i], game);
    x.slotGame[i] = static_cast<uint16_t>(i);
    // An index that is already in order skips the sort.
    if (i > 1 && std::strcmp(x.keys[i - 1], x.keys[i]) > 0) sorted = false;
    game = CodeListSkipGame(game);
  }
  // A stable sort gives the order of a bubble sort that never swaps equal keys.
  if (!sorted)
    std::stable_sort(x.slotGame + 1, x.slotGame + count + 1,
                     [&x](uint16_t a, uint16_t b) { return std::strcmp(x.keys[a], x.keys[b]) < 0; });
  // After this, slot order is key order, and equal keys keep their block order.
  for (uint32_t n = 1; n <= count; ++n) g_gameIndex[n] = x.games[x.slotGame[n]];
}

// n is a sorted slot number, not a block position.
BYTE* CodeListGetGame(int n) {
  if (!g_codeList || n < 1 || static_cast<uint32_t>(n) > CodeListGetGameCount()) return nullptr;
  return g_gameIndex[n];
}

int CodeListFindGame(const BYTE* name) {
  if (CodeListGetGameCount() == 0) return CODELIST_NONE;
  GameKey key;
  CodeListSortKey(key, name);
  uint32_t n = LowerBoundSlot(key);
  // Of several games with equal keys, the first slot is found.
  if (n > CodeListGetGameCount() || std::strcmp(SlotKey(n), key) != 0) return CODELIST_NONE;
  return static_cast<int>(n);
}

// Returns the slot the game has or would take. The index is not rebuilt here, so slot numbers only
// hold again after CodeListBuildGameIndex.
int CodeListAddGame(const BYTE* name) {
  g_bGameFound = 0;
  if (!g_codeList || DisplayLength(name) > CODELIST_GAME_NAME_MAX) return CODELIST_NONE;
  size_t len = std::strlen(reinterpret_cast<const char*>(name));
  uint32_t count = CodeListGetGameCount();
  BYTE* at = g_codeList + 4;
  uint32_t number = 1;
  if (count > 0) {
    GameKey key;
    CodeListSortKey(key, name);
    number = LowerBoundSlot(key);
    // For a duplicate key nothing is written: the flag is set and the existing slot is returned.
    if (number <= count && std::strcmp(SlotKey(number), key) == 0) {
      g_bGameFound = 1;
      return static_cast<int>(number);
    }
    if (count >= CODELIST_MAX_GAMES) return CODELIST_NONE;
    // The + 2 covers the name's zero and the cheat-count byte.
    if (ListLength() + len + 2 > CODELIST_AREA_SIZE) return CODELIST_NO_ROOM;
    // Past every key: after the physically last record, whatever its key.
    at = number <= count ? g_gameIndex[number] : CodeListGetEnd();
    OpenGap(at, len + 2);
  }
  // For the first game, at is the list's end, so no gap is needed; the new cheat count is zero.
  std::memcpy(at, name, len + 1);
  at[len + 1] = 0;
  // The count changes last, because the walks above rely on the old count.
  CodeListSetGameCount(count + 1);
  return static_cast<int>(number);
}

BYTE* CodeListGetEnd() {
  BYTE* p = g_codeList + 4;
  for (uint32_t i = CodeListGetGameCount(); i > 0; --i) p = CodeListSkipGame(p);
  return p;
}

// Returns 1 even for a game with no cheats; slot 1 then points past the game, and CodeListGetCheat
// never hands it out.
int CodeListBuildCheatIndex(int n) {
  BYTE* game = CodeListGetGame(n);
  if (!game) return CODELIST_NONE;
  int count = CodeListGetCheatCount(game);
  g_cheatIndex[1] = game + std::strlen(reinterpret_cast<char*>(game)) + 2;
  for (int j = 1; j < count; ++j) g_cheatIndex[j + 1] = CodeListSkipCheat(g_cheatIndex[j]);
  return 1;
}

// game is used only for the range check; the slots must have been built for this same game.
BYTE* CodeListGetCheat(BYTE* game, int j) {
  if (!game || j < 1 || j > CodeListGetCheatCount(game)) return nullptr;
  return g_cheatIndex[j];
}

// The cheat goes after the last one with flags 0, so it is inactive and has no codes. Repeated
// names are accepted, and the cheat index is left stale.
int CodeListAddCheat(BYTE* game, const BYTE* name) {
  if (!game || DisplayLength(name) > CODELIST_CHEAT_NAME_MAX) return CODELIST_NONE;
  int count = CodeListGetCheatCount(game);
  if (count >= CODELIST_MAX_CHEATS) return CODELIST_NONE;
  BYTE* p = game + std::strlen(reinterpret_cast<char*>(game)) + 2;
  for (int j = 0; j < count; ++j) p = CodeListSkipCheat(p);
  size_t len = std::strlen(reinterpret_cast<const char*>(name));
  if (ListLength() + len + 2 > CODELIST_AREA_SIZE) return CODELIST_NO_ROOM;
  OpenGap(p, len + 2);
  std::memcpy(p, name, len);
  p[len] = 0;
  p[len + 1] = 0;
  CodeListIncCheatCount(game);
  return 1;
}

int CodeListAddCode(BYTE* cheat, uint32_t address, uint32_t value) {
  if (!cheat) return CODELIST_NONE;
  int count = CodeListGetCodeCount(cheat);
  if (count >= CODELIST_MAX_CODES) return CODELIST_NONE;
  // The new record goes after the cheat's last code.
  BYTE* p = FlagsOf(cheat) + 1 + CODE_RECORD_SIZE * static_cast<size_t>(count);
  if (ListLength() + CODE_RECORD_SIZE > CODELIST_AREA_SIZE) return CODELIST_NO_ROOM;
  OpenGap(p, CODE_RECORD_SIZE);  // before the count changes: the gap is found by walking
  CodeListIncCodeCount(cheat);
  CodeListWriteWord(p, address);
  CodeListWriteWord(p + 4, value);
  return 1;
}

// Removing the only game zeroes the whole buffer after the count word. Slots shift in either case,
// so the index is rebuilt.
int CodeListDeleteGame(int n) {
  BYTE* game = CodeListGetGame(n);
  if (!game) return CODELIST_NONE;
  if (CodeListGetGameCount() == 1)
    std::memset(g_codeList + 4, 0, CODELIST_BUFFER_SIZE - 4);
  else
    CloseGap(game, CodeListSkipGame(game));
  CodeListDecGameCount();
  CodeListBuildGameIndex();
  return 1;
}

int CodeListDeleteCheat(BYTE* game, int j) {
  BYTE* cheat = CodeListGetCheat(game, j);
  if (!cheat) return CODELIST_NONE;
  CloseGap(cheat, CodeListSkipCheat(cheat));
  // The count drops only after the bytes have moved, since the move walks the old counts.
  CodeListDecCheatCount(game);
  return 1;
}

int CodeListDeleteCode(BYTE* cheat, int k) {
  BYTE* code = CodeListGetCode(cheat, k);
  if (!code) return CODELIST_NONE;
  CloseGap(code, code + CODE_RECORD_SIZE);
  CodeListDecCodeCount(cheat);
  return 1;
}

// Walks the cheats directly, so it works without a cheat index for game n.
int CodeListSetCheatActive(int n, int j, int on) {
  BYTE* game = CodeListGetGame(n);
  if (!game || j < 1 || j > CodeListGetCheatCount(game)) return CODELIST_NONE;
  BYTE* cheat = game + std::strlen(reinterpret_cast<char*>(game)) + 2;
  for (int i = 1; i < j; ++i) cheat = CodeListSkipCheat(cheat);
  BYTE* flags = FlagsOf(cheat);
  *flags = static_cast<BYTE>(on ? (*flags | CHEAT_ACTIVE) : (*flags & ~CHEAT_ACTIVE));
  return 1;
}

// The increment and decrement functions refuse to go past their limits and return CODELIST_NONE
// instead.
int CodeListIncGameCount() {
  uint32_t count = CodeListGetGameCount();
  if (count >= CODELIST_MAX_GAMES) return CODELIST_NONE;
  CodeListSetGameCount(count + 1);
  return 1;
}

int CodeListDecGameCount() {
  uint32_t count = CodeListGetGameCount();
  if (count == 0) return CODELIST_NONE;
  CodeListSetGameCount(count - 1);
  return 1;
}

int CodeListIncCheatCount(BYTE* game) {
  int count = CodeListGetCheatCount(game);
  if (count >= CODELIST_MAX_CHEATS) return CODELIST_NONE;
  CodeListSetCheatCount(game, count + 1);
  return 1;
}

int CodeListDecCheatCount(BYTE* game) {
  int count = CodeListGetCheatCount(game);
  if (count == 0) return CODELIST_NONE;
  CodeListSetCheatCount(game, count - 1);
  return 1;
}

int CodeListIncCodeCount(BYTE* cheat) {
  if (CodeListGetCodeCount(cheat) >= CODELIST_MAX_CODES) return CODELIST_NONE;
  *FlagsOf(cheat) = static_cast<BYTE>(*FlagsOf(cheat) + 2);
  return 1;
}

int CodeListDecCodeCount(BYTE* cheat) {
  if (CodeListGetCodeCount(cheat) == 0) return CODELIST_NONE;
  *FlagsOf(cheat) = static_cast<BYTE>(*FlagsOf(cheat) - 2);
  return 1;
}
