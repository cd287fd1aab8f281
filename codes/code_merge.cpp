// Merging the body of a code file into the code list.
//
// The merge gives exactly the list that adding games, adding cheats and
// replacing codes one at a time in place would give (with the list's limits
// checked at every step, in the same order), but builds it on a model of the
// list and writes the list once at the end: editing in place would move the
// rest of the list for every code and rebuild the index after every step.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codes/codes.h"

BYTE* g_importBuf = nullptr;

namespace {
BYTE** g_importGameIndex = nullptr;
BYTE** g_importCheatIndex = nullptr;

// The game count of a body is little-endian, unlike the list's.
uint32_t ReadCount(const BYTE* body) {
  return uint32_t{body[0]} | (uint32_t{body[1]} << 8) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 24);
}

size_t NameSize(const BYTE* name) { return std::strlen(reinterpret_cast<const char*>(name)) + 1; }

std::string_view NameView(const BYTE* name) {
  return {reinterpret_cast<const char*>(name), NameSize(name) - 1};
}

struct GameKey {
  char text[CODELIST_GAME_NAME_MAX + 1];
  bool operator<(const GameKey& other) const { return std::strcmp(text, other.text) < 0; }
  bool operator==(const GameKey& other) const { return std::strcmp(text, other.text) == 0; }
};

struct KeyedGame {
  GameKey key;
  int game;
  bool operator<(const KeyedGame& other) const { return key < other.key; }
};

struct MergeCheat {
  const BYTE* name;
  BYTE flags;
  const BYTE* codes;  // codeCount records, in the list or in the import buffer
  int codeCount;
  int next = -1;  // the game's next cheat
};

struct MergeGame {
  const BYTE* name;
  const BYTE* record = nullptr;  // the record as it stands in the list, while it is not opened
  size_t recordSize = 0;
  bool opened = false;
  int firstCheat = -1;
  int lastCheat = -1;
  int cheatCount = 0;
  // Cheats by stored name (the first of each name), once the game has many.
  std::unique_ptr<std::unordered_map<std::string_view, int>> byName;
  int next = -1;
  int prev = -1;
};

// Games with up to this many cheats are searched by name one cheat after another.
constexpr int kCheatsSearchedInTurn = 16;

// The list being merged into: games in block order, their keys, its length.
class MergeModel {
 public:
  void Load() {
    uint32_t count = CodeListGetGameCount();
    games_.reserve(count + ImportGetGameCount());
    listKeys_.resize(count);
    bool sorted = true;
    BYTE* p = g_codeList + 4;
    for (uint32_t i = 0; i < count; ++i) {
      BYTE* end = CodeListSkipGame(p);
      int g = Append(p);
      games_[g].record = p;
      games_[g].recordSize = static_cast<size_t>(end - p);
      CodeListSortKey(listKeys_[i].key.text, p);
      listKeys_[i].game = g;
      if (i > 0 && listKeys_[i] < listKeys_[i - 1]) sorted = false;
      p = end;
    }
    // Equal keys keep their block order, so the first of them is the one found.
    if (!sorted) std::stable_sort(listKeys_.begin(), listKeys_.end());
    count_ = count;
    length_ = static_cast<size_t>(p - g_codeList);
  }

  // The game with the name's key, or a new game in sorted place; -1 when the
  // list cannot take it. *found tells which.
  int FindOrAddGame(const BYTE* name, bool* found) {
    GameKey key;
    CodeListSortKey(key.text, name);
    // Files usually follow the list's order: try the key after the last one found first.
    auto listNext = listKeys_.begin() + static_cast<long>(std::min(nextKey_, listKeys_.size()));
    bool atNext = listNext != listKeys_.end() && listNext->key == key &&
                  (listNext == listKeys_.begin() || !(listNext[-1].key == key));
    if (!atNext) listNext = std::lower_bound(listKeys_.begin(), listKeys_.end(), KeyedGame{key, -1});
    auto added = addedKeys_.lower_bound(key);
    *found = true;
    if (listNext != listKeys_.end() && listNext->key == key) {
      nextKey_ = static_cast<size_t>(listNext - listKeys_.begin()) + 1;
      return listNext->game;
    }
    if (added != addedKeys_.end() && added->first == key) return added->second;
    *found = false;
    name = Fitting(name, CODELIST_GAME_NAME_MAX);
    size_t size = NameSize(name) + 1;
    if (count_ >= CODELIST_MAX_GAMES || length_ + size > CODELIST_AREA_SIZE) return -1;
    // Before the first game of the next greater key, else after the physically last record.
    int before = -1;
    if (listNext != listKeys_.end()) before = listNext->game;
    if (added != addedKeys_.end() && (before == -1 || added->first < listNext->key)) before = added->second;
    int g = before == -1 ? Append(name) : InsertBefore(before, name);
    games_[g].opened = true;
    addedKeys_.emplace_hint(added, key, g);
    ++count_;
    length_ += size;
    return g;
  }

  // The first cheat of the game with exactly this stored name, or -1.
  int FindCheat(int g, const BYTE* name) {
    MergeGame& game = Open(g);
    std::string_view wanted = NameView(name);
    if (game.cheatCount <= kCheatsSearchedInTurn) {
      for (int c = game.firstCheat; c != -1; c = cheats_[c].next)
        if (NameView(cheats_[c].name) == wanted) return c;
      return -1;
    }
    if (!game.byName) {
      game.byName = std::make_unique<std::unordered_map<std::string_view, int>>();
      for (int c = game.firstCheat; c != -1; c = cheats_[c].next) game.byName->try_emplace(NameView(cheats_[c].name), c);
    }
    auto it = game.byName->find(wanted);
    return it == game.byName->end() ? -1 : it->second;
  }

  // A new last cheat without codes; -1 when the game or the list is full.
  int AddCheat(int g, const BYTE* name, bool active) {
    MergeGame& game = Open(g);
    size_t size = NameSize(name) + 1;
    if (game.cheatCount >= CODELIST_MAX_CHEATS || length_ + size > CODELIST_AREA_SIZE) return -1;
    int c = AppendCheat(game, {name, static_cast<BYTE>(active ? CHEAT_ACTIVE : 0), nullptr, 0});
    if (game.byName) game.byName->try_emplace(NameView(name), c);
    length_ += size;
    return c;
  }

  // The name, or a copy cut to maxDisplay characters where it is longer.
  const BYTE* Fitting(const BYTE* name, size_t maxDisplay) {
    if (CodeListExpandName(nullptr, 0, name, 0) <= maxDisplay) return name;
    std::vector<BYTE> cut(maxDisplay + 1);
    CodeListCutName(cut.data(), name, maxDisplay);
    return cutNames_.emplace_back(std::move(cut)).data();
  }

  // The cheat's codes become the given ones, as many as the list has room for.
  void ReplaceCodes(int c, const BYTE* codes, int codeCount) {
    MergeCheat& cheat = cheats_[c];
    length_ -= CODE_RECORD_SIZE * static_cast<size_t>(cheat.codeCount);
    size_t room = (CODELIST_AREA_SIZE - length_) / CODE_RECORD_SIZE;
    int kept = static_cast<int>(std::min(static_cast<size_t>(codeCount), room));
    cheat.codes = codes;
    cheat.codeCount = kept;
    cheat.flags = static_cast<BYTE>((cheat.flags & 0x81) | (kept << 1));
    length_ += CODE_RECORD_SIZE * static_cast<size_t>(kept);
  }

  // Writes the model over the list. Bytes past its new end are left as they
  // are, as the edits in place leave them: they are not part of the list.
  void Store() {
    std::unique_ptr<BYTE[]> out(new BYTE[length_]);
    BYTE* p = out.get();
    CodeListWriteWord(p, count_);
    p += 4;
    for (int g = head_; g != -1; g = games_[g].next) {
      const MergeGame& game = games_[g];
      if (!game.opened) {
        p = Put(p, game.record, game.recordSize);
        continue;
      }
      p = Put(p, game.name, NameSize(game.name));
      *p++ = static_cast<BYTE>(game.cheatCount);
      for (int c = game.firstCheat; c != -1; c = cheats_[c].next) {
        const MergeCheat& cheat = cheats_[c];
        p = Put(p, cheat.name, NameSize(cheat.name));
        *p++ = cheat.flags;
        p = Put(p, cheat.codes, CODE_RECORD_SIZE * static_cast<size_t>(cheat.codeCount));
      }
    }
    std::memcpy(g_codeList, out.get(), length_);
  }

 private:
  static BYTE* Put(BYTE* p, const BYTE* from, size_t size) {
    if (size > 0) std::memcpy(p, from, size);
    return p + size;
  }

  MergeGame& Open(int g) {
    MergeGame& game = games_[g];
    if (game.opened) return game;
    BYTE* p = const_cast<BYTE*>(game.record);
    int count = CodeListGetCheatCount(p);
    p += NameSize(p) + 1;
    for (int j = 0; j < count; ++j) {
      BYTE* flags = p + NameSize(p);
      AppendCheat(game, {p, *flags, flags + 1, CodeListGetCodeCount(p)});
      p = CodeListSkipCheat(p);
    }
    game.opened = true;
    return game;
  }

  int AppendCheat(MergeGame& game, const MergeCheat& cheat) {
    int c = static_cast<int>(cheats_.size());
    cheats_.push_back(cheat);
    if (game.lastCheat != -1)
      cheats_[game.lastCheat].next = c;
    else
      game.firstCheat = c;
    game.lastCheat = c;
    ++game.cheatCount;
    return c;
  }

  int Append(const BYTE* name) {
    int g = NewGame(name);
    games_[g].prev = tail_;
    if (tail_ != -1)
      games_[tail_].next = g;
    else
      head_ = g;
    tail_ = g;
    return g;
  }

  int InsertBefore(int at, const BYTE* name) {
    int g = NewGame(name);
    int prev = games_[at].prev;
    games_[g].prev = prev;
    games_[g].next = at;
    games_[at].prev = g;
    if (prev != -1)
      games_[prev].next = g;
    else
      head_ = g;
    return g;
  }

  int NewGame(const BYTE* name) {
    games_.emplace_back();
    games_.back().name = name;
    return static_cast<int>(games_.size()) - 1;
  }

  std::vector<MergeGame> games_;
  std::vector<MergeCheat> cheats_;
  std::vector<KeyedGame> listKeys_;       // the list's games, sorted by key
  std::map<GameKey, int> addedKeys_;      // games added by the merge
  size_t nextKey_ = 0;
  int head_ = -1;
  int tail_ = -1;
  uint32_t count_ = 0;
  size_t length_ = 4;
  std::deque<std::vector<BYTE>> cutNames_;  // names of the file cut to the list's limits
};

// The body is read by its count: bytes after the last counted game (old tools
// pad files) are not part of it.
bool BodyIsSound(const BYTE* body, size_t length) {
  if (length < 4 || length > CODEFILE_BODY_MAX) return false;
  size_t used;
  return CodeListCheckRecords(body + 4, length - 4, ReadCount(body), &used);
}
}  // namespace

uint32_t ImportGetGameCount() {
  return g_importBuf ? ReadCount(g_importBuf) : 0;
}

void ImportBuildGameIndex() {
  std::memset(g_importGameIndex, 0, CODELIST_INDEX_SLOTS * sizeof(BYTE*));
  BYTE* p = g_importBuf + 4;
  uint32_t count = ImportGetGameCount();
  for (uint32_t n = 1; n <= count; ++n) {
    g_importGameIndex[n] = p;
    p = CodeListSkipGame(p);
  }
}

BYTE* ImportGetGame(int n) {
  if (!g_importBuf || n < 1 || static_cast<uint32_t>(n) > ImportGetGameCount()) return nullptr;
  return g_importGameIndex[n];
}

// The import game index is not rebuilt here first: the imported records never
// move during a merge, so a rebuild would give the slots built at its start.
int ImportBuildCheatIndex(int n) {
  BYTE* game = ImportGetGame(n);
  if (!game) return CODELIST_NONE;
  int count = CodeListGetCheatCount(game);
  g_importCheatIndex[1] = game + NameSize(game) + 1;
  for (int j = 1; j < count; ++j) g_importCheatIndex[j + 1] = CodeListSkipCheat(g_importCheatIndex[j]);
  return 1;
}

BYTE* ImportGetCheat(BYTE* game, int j) {
  if (!game || j < 1 || j > CodeListGetCheatCount(game)) return nullptr;
  return g_importCheatIndex[j];
}

// The cheat index must have been built for game n.
int ImportIsCheatActive(int n, int j) {
  BYTE* game = ImportGetGame(n);
  if (!game) return CODELIST_NONE;
  BYTE* cheat = ImportGetCheat(game, j);
  return cheat ? cheat[NameSize(cheat)] & CHEAT_ACTIVE : 0;
}

void CodeListMergeImport() {
  MergeModel model;
  model.Load();
  uint32_t count = ImportGetGameCount();
  for (uint32_t i = 1; i <= count; ++i) {
    BYTE* imported = ImportGetGame(static_cast<int>(i));
    bool existing;
    int g = model.FindOrAddGame(imported, &existing);
    if (g < 0) continue;
    ImportBuildCheatIndex(static_cast<int>(i));
    int cheats = CodeListGetCheatCount(imported);
    for (int j = 1; j <= cheats; ++j) {
      BYTE* cheat = ImportGetCheat(imported, j);
      const BYTE* name = model.Fitting(cheat, CODELIST_CHEAT_NAME_MAX);
      // Cheats of a new game are all added, repeated names included. A long
      // name matches as stored, or as cut by an earlier merge.
      int target = existing ? model.FindCheat(g, cheat) : -1;
      if (target < 0 && existing && name != cheat) target = model.FindCheat(g, name);
      if (target < 0) target = model.AddCheat(g, name, ImportIsCheatActive(static_cast<int>(i), j) != 0);
      if (target < 0) continue;
      model.ReplaceCodes(target, CodeListGetCode(cheat, 1), CodeListGetCodeCount(cheat));
    }
  }
  model.Store();
}

int CodeListMergeFile(const BYTE* body, size_t length) {
  if (g_importBuf || !g_codeList || !BodyIsSound(body, length)) return CODELIST_NONE;
  g_importBuf = static_cast<BYTE*>(std::malloc(length));
  g_importGameIndex = static_cast<BYTE**>(std::calloc(CODELIST_INDEX_SLOTS, sizeof(BYTE*)));
  g_importCheatIndex = static_cast<BYTE**>(std::calloc(CODELIST_INDEX_SLOTS, sizeof(BYTE*)));
  int result = CODELIST_NONE;
  if (g_importBuf && g_importGameIndex && g_importCheatIndex) {
    std::memcpy(g_importBuf, body, length);
    ImportBuildGameIndex();
    CodeListMergeImport();
    CodeListBuildGameIndex();
    result = 1;
  }
  std::free(g_importBuf);
  std::free(g_importGameIndex);
  std::free(g_importCheatIndex);
  g_importBuf = nullptr;
  g_importGameIndex = nullptr;
  g_importCheatIndex = nullptr;
  return result;
}
