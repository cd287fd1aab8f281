// Code files and device code lists: load, merge, pages, write-out and
// re-import. A refused body changes nothing, a merged list stays sound, and
// a code file written from a list merges back byte for byte.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "codes/code_list_fixture.h"
#include "codes/codes.h"
#include "fuzz_support.h"

namespace {

FuzzView* g_view = nullptr;

std::vector<BYTE> Area() {
  return g_codeList ? std::vector<BYTE>(g_codeList, g_codeList + CODELIST_AREA_SIZE) : std::vector<BYTE>();
}

bool LoadArea(std::vector<BYTE> bytes) {
  bytes.resize(CODELIST_AREA_SIZE, 0);
  return CodeListLoad(bytes.data(), bytes.size()) != nullptr;
}

std::string Key(int n) {
  char key[CODELIST_GAME_NAME_MAX + 1];
  CodeListSortKey(key, CodeListGetGame(n));
  return key;
}

// The list's records lie inside the area and its index is in sort order.
void CheckSound() {
  uint32_t count = CodeListGetGameCount();
  size_t used = 0;
  FUZZ_CHECK(count <= CODELIST_MAX_GAMES);
  FUZZ_CHECK(CodeListCheckRecords(g_codeList + 4, CODELIST_AREA_SIZE - 4, count, &used));
  for (int n = 1; n <= static_cast<int>(count); ++n) {
    FUZZ_CHECK(CodeListGetGame(n) != nullptr);
    if (n > 1) FUZZ_CHECK(Key(n - 1) <= Key(n));
  }
  FUZZ_CHECK(CodeListGetGame(static_cast<int>(count) + 1) == nullptr);
}

// Every name's display text keeps its limit (a merge cuts longer names).
bool NamesWithinLimits() {
  for (int n = 1; n <= static_cast<int>(CodeListGetGameCount()); ++n) {
    BYTE* game = CodeListGetGame(n);
    if (CodeListExpandName(nullptr, 0, game, 0) > CODELIST_GAME_NAME_MAX) return false;
    BYTE* cheat = game + std::strlen(reinterpret_cast<char*>(game)) + 2;
    for (int j = CodeListGetCheatCount(game); j > 0; --j, cheat = CodeListSkipCheat(cheat))
      if (CodeListExpandName(nullptr, 0, cheat, 0) > CODELIST_CHEAT_NAME_MAX) return false;
  }
  return true;
}

// Game keys of the list are all different, and so are the stored cheat names of each game.
bool NamesUnique(bool cheatsToo) {
  int count = static_cast<int>(CodeListGetGameCount());
  for (int n = 2; n <= count; ++n)
    if (Key(n - 1) == Key(n)) return false;
  if (!cheatsToo) return true;
  for (int n = 1; n <= count; ++n) {
    std::vector<std::string> names;
    BYTE* cheat = CodeListGetGame(n) + std::strlen(reinterpret_cast<char*>(CodeListGetGame(n))) + 2;
    for (int j = CodeListGetCheatCount(CodeListGetGame(n)); j > 0; --j, cheat = CodeListSkipCheat(cheat))
      names.emplace_back(reinterpret_cast<char*>(cheat));
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
  }
  return true;
}

std::vector<BYTE> WriteAll(const std::string& path) {
  std::vector<int> games;
  for (int n = 1; n <= static_cast<int>(CodeListGetGameCount()); ++n) games.push_back(n);
  FUZZ_CHECK(WriteCodeFile(path.c_str(), games));
  std::vector<BYTE> file = ReadFileBytes(path);
  FUZZ_CHECK(file.size() >= 8 && std::memcmp(file.data(), "TVKF", 4) == 0);
  return file;
}

// A code file with bit 0 of every cheat's flags cleared: a merge adds new
// cheats with their active bit and codes only, and that bit is not used.
std::vector<BYTE> WithoutUnusedBits(std::vector<BYTE> file) {
  size_t at = 8;
  uint32_t games = file[4] | file[5] << 8 | file[6] << 16 | static_cast<uint32_t>(file[7]) << 24;
  for (uint32_t i = 0; i < games; ++i) {
    at += std::strlen(reinterpret_cast<char*>(&file[at])) + 1;
    int cheats = file[at++];
    for (int j = 0; j < cheats; ++j) {
      at += std::strlen(reinterpret_cast<char*>(&file[at])) + 1;
      file[at] &= 0xFE;
      at += 1 + CODE_RECORD_SIZE * ((file[at] >> 1) & 0x3F);
    }
  }
  return file;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The games page has a row per game; the cheats page of any number is written.
void BuildPages(int pick) {
  std::string games = g_view->Path("webcv/tarrow/gamelist.htm");
  g_view->view->BuildGameListPage(("file:///" + games).c_str());
  FUZZ_CHECK(Count(ReadFileText(games), "value=\"GALT") == CodeListGetGameCount());
  char link[32];
  std::snprintf(link, sizeof link, "showcodes%03d", pick % 1000);
  g_view->view->BuildCodeListPage(link);
}

// A list from the device: loaded or refused whole; a sound list makes a file
// that merges back into it without a change and into an empty list as itself.
void FuzzList(const std::vector<BYTE>& bytes, int pick) {
  std::vector<BYTE> before = Area();
  if (!LoadArea(bytes)) {
    FUZZ_CHECK(Area() == before);
    return;
  }
  CheckSound();
  BuildPages(pick);
  if (!NamesUnique(false)) return;
  std::string path = g_view->Path("list.tvk");
  std::vector<BYTE> file = WriteAll(path);
  std::vector<BYTE> body(file.begin() + 4, file.end());
  if (NamesUnique(true)) {
    std::vector<BYTE> list = Area();
    FUZZ_CHECK(CodeListMergeFile(body.data(), body.size()) == 1);
    FUZZ_CHECK(Area() == list);
  }
  bool withinLimits = NamesWithinLimits();
  FUZZ_CHECK(LoadArea({0, 0, 0, 0}));
  FUZZ_CHECK(CodeListMergeFile(body.data(), body.size()) == 1);
  CheckSound();
  if (withinLimits) FUZZ_CHECK(WithoutUnusedBits(WriteAll(path)) == WithoutUnusedBits(file));
}

// A code file's body merged into a list: refused with nothing changed, or a
// sound list that still holds every game it held, each with no fewer cheats.
void FuzzMerge(const std::vector<BYTE>& list, const std::vector<BYTE>& body, int pick) {
  if (!LoadArea(list)) LoadList({{"Alpha", {CheatWithCodes("Lives", 2, 0x80), CheatWithCodes("Ammo", 1)}},
                                 {"beta", {CheatWithCodes("Time", 0)}}});
  std::vector<BYTE> before = Area();
  uint32_t countBefore = CodeListGetGameCount();
  bool unique = NamesUnique(false);
  std::vector<std::pair<std::string, int>> games;
  for (int n = 1; n <= static_cast<int>(CodeListGetGameCount()); ++n)
    games.emplace_back(reinterpret_cast<char*>(CodeListGetGame(n)), CodeListGetCheatCount(CodeListGetGame(n)));
  if (CodeListMergeFile(body.data(), body.size()) != 1) {
    FUZZ_CHECK(Area() == before);
    return;
  }
  FUZZ_CHECK(g_importBuf == nullptr);
  CheckSound();
  FUZZ_CHECK(CodeListGetGameCount() >= countBefore);
  // Games of one key are found as the first of them; each is checked where keys are unique.
  for (const auto& [name, cheats] : unique ? games : decltype(games)()) {
    int n = CodeListFindGame(reinterpret_cast<const BYTE*>(name.c_str()));
    FUZZ_CHECK(n != CODELIST_NONE);
    FUZZ_CHECK(CodeListGetCheatCount(CodeListGetGame(n)) >= cheats);
  }
  BuildPages(pick);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzRun();
  g_view = new FuzzView();
  std::filesystem::create_directories(g_view->dir / "webcv/tarrow/codes");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ResetCodeListState();
  bool merge = in.ConsumeBool();
  int pick = in.ConsumeIntegral<uint16_t>();
  if (merge) {
    std::vector<BYTE> list = TakePiece(in, 4096);
    FuzzMerge(list, TakeRest(in), pick);
  } else {
    FuzzList(TakeRest(in), pick);
  }
  return 0;
}
