/*
 * Tests the merge of a code-file body into the loaded list. New games go in at their sorted place
 * with all their cheats. Existing games, matched by key, get their codes replaced and new cheats
 * appended, and limits on counts and bytes drop whatever does not fit. Bodies are built from plain
 * TGame values in little-endian form, passed to CodeListMergeFile and read back in block order.
 * StepwiseMerge restates the merge as single adds, finds and edits, and the random test requires
 * the merge to give the same bytes and index as those steps.
 */
#include <cstring>
#include <random>

#include "code_list_fixture.h"

namespace {

// Returns the merge result: 1 when merged, CODELIST_NONE when refused.
int Merge(const std::vector<TGame>& file) {
  std::vector<BYTE> body = BodyBytes(file);
  return CodeListMergeFile(body.data(), body.size());
}

TEST_F(CodeListTest, MergeAddsNewGamesInSortedPlaceWithEverything) {
  LoadList({{"Bravo", {CheatWithCodes("b", 1)}}, {"Delta", {}}});
  TGame alpha{"Alpha", {CheatWithCodes("one", 2, 0x80, 1), CheatWithCodes("two", 0, 0, 2)}};
  TGame charlie{"Charlie", {CheatWithCodes("x", 3, 0, 3)}};
  TGame echo{"Echo", {}};
  // The file comes in reverse order, yet each new game goes before the record of the first game
  // that sorts after it: Alpha before Bravo, Charlie before Delta, and Echo at the end.
  ASSERT_EQ(Merge({echo, charlie, alpha}), 1);
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{alpha, {"Bravo", {CheatWithCodes("b", 1)}}, charlie, {"Delta", {}}, echo}));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));
}

TEST_F(CodeListTest, MergeIntoExistingGameReplacesCodesAndAppendsNewCheats) {
  LoadList({{"Game", {CheatWithCodes("X", 5, 0x81, 1), CheatWithCodes("Z", 1, 0, 2)}}, {"Other", {CheatWithCodes("o", 1)}}});
  // File cheats carry other active bits: existing cheats keep theirs, a new one takes the file's.
  TCheat x = CheatWithCodes("X", 2, 0, 7);
  TCheat y = CheatWithCodes("Y", 3, 0x80, 8);
  TCheat z = CheatWithCodes("Z", 0, 0x80, 9);
  // GAME matches Game without case. X keeps 0x81 but takes the file's two codes; Z loses its code
  // and keeps flags 0; Y is new and is appended after the existing cheats with the file's 0x80.
  ASSERT_EQ(Merge({{"GAME", {x, y, z}}}), 1);
  TCheat mergedX = x;
  mergedX.flags = 0x81;
  TCheat mergedZ = z;
  mergedZ.flags = 0;
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{{"Game", {mergedX, mergedZ, y}}, {"Other", {CheatWithCodes("o", 1)}}}));
}

TEST_F(CodeListTest, MergeMatchesCheatsByStoredBytesAndGamesByKey) {
  // "Inf" as a dictionary byte and as letters: the same game key, different cheat names.
  LoadList({{"\xFF" "Ammo", {CheatWithCodes("\xFC" "Lives", 1, 0, 1)}}});
  TCheat lower = CheatWithCodes("unlimited lives", 2, 0, 2);
  TCheat plain = CheatWithCodes("Unlimited Lives", 1, 0, 3);
  // The game key expands 0xFF, so INFINITE AMMO finds the stored game. Cheats compare stored bytes
  // with case, so neither spelled-out name matches the dictionary-byte cheat, and both are
  // appended.
  ASSERT_EQ(Merge({{"INFINITE AMMO", {lower, plain}}}), 1);
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{{"\xFF" "Ammo", {CheatWithCodes("\xFC" "Lives", 1, 0, 1), lower, plain}}}));
}

TEST_F(CodeListTest, MergeRepeatedCheatNames) {
  LoadList({{"Old", {CheatWithCodes("a", 1)}}});
  TCheat first = CheatWithCodes("dup", 1, 0, 1);
  TCheat second = CheatWithCodes("dup", 2, 0x80, 2);
  // A new game takes both; an existing game lets the second replace the codes of the first.
  ASSERT_EQ(Merge({{"New", {first, second}}, {"Old", {first, second}}}), 1);
  // In Old, the first dup is appended with flags 0, and the second finds it and replaces its
  // codes, so the flags stay those of the first.
  TCheat replaced = second;
  replaced.flags = 0;
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{{"New", {first, second}}, {"Old", {CheatWithCodes("a", 1), replaced}}}));
}

TEST_F(CodeListTest, MergeIntoGameWith255Cheats) {
  TGame full{"Full", {}};
  for (int j = 0; j < 255; ++j) full.cheats.push_back(CheatWithCodes("c" + std::to_string(j), 1, 0, j));
  LoadList({full});
  TCheat updated = CheatWithCodes("c7", 3, 0, 99);
  // lacking cannot be added to a full game and is left out, while c7 is still found and updated.
  ASSERT_EQ(Merge({{"Full", {CheatWithCodes("lacking", 1), updated}}}), 1);
  full.cheats[7] = updated;
  EXPECT_EQ(BlockOrder(), std::vector<TGame>{full});
}

TEST_F(CodeListTest, MergeLeavesOutGamesPast4095) {
  std::vector<TGame> games;
  for (int i = 0; i < 4094; ++i) games.push_back({"G" + std::to_string(10000 + i), {}});
  LoadList(games);
  // At 4094 games only B fits. A is left out, and g10000 still matches G10000, which takes the
  // cheat g.
  ASSERT_EQ(Merge({{"B", {CheatWithCodes("b", 1)}}, {"A", {CheatWithCodes("a", 1)}}, {"g10000", {CheatWithCodes("g", 1)}}}), 1);
  EXPECT_EQ(CodeListGetGameCount(), 4095u);
  // B sorts before every G name, so it is game 1 and G10000 is game 2.
  EXPECT_EQ(IndexNames()[0], "B");
  EXPECT_EQ(CodeListFindGame(Name("A")), CODELIST_NONE);
  EXPECT_EQ(ReadGame(CodeListGetGame(2)), (TGame{"G10000", {CheatWithCodes("g", 1)}}));
}

TEST_F(CodeListTest, MergeKeepsTheListWithinItsArea) {
  // Room for the new game and 3 of its 5 codes only.
  LoadList(FilledList(CODELIST_AREA_SIZE - (3 + 2 + 2 + 3 * 8)));
  std::vector<TGame> before = BlockOrder();
  // The codes go in one at a time until the area is full. The last two codes and the game ZZZ find
  // no room and are left out, yet the merge still returns 1.
  ASSERT_EQ(Merge({{"ZZ", {CheatWithCodes("c", 5)}}, {"ZZZ", {}}}), 1);
  before.push_back({"ZZ", {CheatWithCodes("c", 3)}});
  EXPECT_EQ(BlockOrder(), before);
  EXPECT_EQ(ListLength(), CODELIST_AREA_SIZE);
}

TEST_F(CodeListTest, FileWrittenFromTheListMergesBackUnchanged) {
  // The filler leaves 4000 bytes, enough for the two games added after it.
  std::vector<TGame> games = FilledList(CODELIST_AREA_SIZE - 4000);
  games.push_back({"Active", {CheatWithCodes("on", 2, 0x81), CheatWithCodes("\xFC" "Lives", 0, 0x80)}});
  games.push_back({"Empty", {}});
  LoadList(games);
  std::vector<BYTE> before = ListArea();
  // Every game and cheat is found again, its codes are replaced by the same codes and its flags
  // stay, so no byte changes.
  ASSERT_EQ(Merge(BlockOrder()), 1);
  EXPECT_EQ(ListArea(), before);
}

TEST_F(CodeListTest, DamagedBodiesChangeNothing) {
  LoadList({{"KEPT", {CheatWithCodes("c", 2)}}});
  std::vector<BYTE> kept = ListArea();
  std::vector<BYTE> good = BodyBytes({{"New", {CheatWithCodes("n", 1)}}});
  std::vector<BYTE> countTooHigh = good;
  // The body count is little-endian, so byte 0 is its low byte: 2 games for one record. Further
  // down, 0x10 in byte 1 gives 4096 games.
  countTooHigh[0] = 2;
  std::vector<BYTE> cut(good.begin(), good.end() - 1);
  std::vector<BYTE> tooManyGames = BodyBytes({});
  tooManyGames[1] = 0x10;
  std::vector<BYTE> tooLong(CODEFILE_BODY_MAX + 1, 0);
  struct Case {
    const char* what;
    std::vector<BYTE> body;
  } cases[] = {
      {"a count past the records", countTooHigh}, {"a record cut short", cut}, {"4096 games", tooManyGames},
      {"longer than 1 MB", tooLong},              {"no count", {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeListMergeFile(c.body.data(), c.body.size()), CODELIST_NONE);
    EXPECT_EQ(ListArea(), kept);
    // No import buffer is left behind after a refusal.
    EXPECT_EQ(g_importBuf, nullptr);
  }
  ResetCodeListState();
  // Even a good body is refused when no list is loaded.
  EXPECT_EQ(CodeListMergeFile(good.data(), good.size()), CODELIST_NONE);  // no list yet
}

// ---- The merge against the step-by-step edits it stands for ----

// Adds, finds and edits one step at a time in place, rebuilding the indexes
// after every step.
void StepwiseMerge(const std::vector<TGame>& file) {
  // Indexes are rebuilt after every step, so each number used below comes from the list as it now
  // stands.
  CodeListBuildGameIndex();
  for (const TGame& imported : file) {
    const BYTE* name = Name(imported.name.c_str());
    CodeListAddGame(name);
    // g_bGameFound tells an existing game from one just added. Only existing games are searched
    // for matching cheats, so a new game takes every cheat, repeated names included.
    bool existing = g_bGameFound == 1;
    CodeListBuildGameIndex();
    int n = CodeListFindGame(name);
    // A game that could not be added is skipped together with all its cheats.
    if (n == CODELIST_NONE) continue;
    BYTE* game = CodeListGetGame(n);
    for (const TCheat& cheat : imported.cheats) {
      CodeListBuildCheatIndex(n);
      BYTE* target = nullptr;
      // The target is the first cheat whose stored bytes equal the file's name.
      for (int j = 1; existing && !target && j <= CodeListGetCheatCount(game); ++j)
        if (std::strcmp(reinterpret_cast<char*>(CodeListGetCheat(game, j)), cheat.name.c_str()) == 0)
          target = CodeListGetCheat(game, j);
      if (!target) {
        // A cheat that cannot be added is skipped.
        if (CodeListAddCheat(game, Name(cheat.name.c_str())) != 1) continue;
        CodeListBuildGameIndex();
        CodeListBuildCheatIndex(n);
        int last = CodeListGetCheatCount(game);
        target = CodeListGetCheat(game, last);
        // Of the file's flags, only the active bit is passed on to an appended cheat.
        CodeListSetCheatActive(n, last, cheat.flags & 0x80);
      }
      while (CodeListGetCodeCount(target) > 0) CodeListDeleteCode(target, 1);
      for (auto [address, value] : cheat.codes) CodeListAddCode(target, address, value);
      CodeListBuildGameIndex();
    }
  }
  CodeListBuildGameIndex();
}

TGame RandomGame(std::mt19937& rng, int maxCheats, int maxCodes) {
  // The names include case pairs and a dictionary-byte name that equals spelled-out letters by
  // key, so game keys often collide.
  static const char* const kNames[] = {"a", "A", "b", "\xFC" "X", "unlimited x", "C", "c", "dd"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  TGame g{kNames[pick(8)] + std::string(pick(2) ? "" : "2"), {}};
  for (int j = pick(maxCheats + 1); j > 0; --j) {
    // Many cheats come with many names, so that games fill up.
    std::string name = kNames[pick(8)] + (maxCheats > 8 ? std::to_string(pick(400)) : std::string());
    TCheat c = CheatWithCodes(name, pick(maxCodes + 1), pick(2) ? 0x80 : 0, rng() % 1000);
    // Bit 0 is set at random as well as the active bit.
    c.flags |= pick(2);
    g.cheats.push_back(c);
  }
  return g;
}

TEST_F(CodeListTest, MergeGivesTheListOfStepwiseEdits) {
  // A fixed seed makes every round repeatable.
  std::mt19937 rng(8);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Every third round starts near the end of the list area, so that limits bite.
    std::vector<TGame> list;
    for (int i = static_cast<int>(rng() % 8); i > 0; --i) list.push_back(RandomGame(rng, 6, 63));
    if (round % 3 == 0) {
      // The filler makes the whole list end 2000 to 3999 bytes short of the area. Its length
      // subtracts from the target the bytes of the random records, not counting their count word.
      std::vector<TGame> filler = FilledList(CODELIST_AREA_SIZE - 2000 - rng() % 2000 - (ListBytes(list).size() - 4));
      list.insert(list.end(), filler.begin(), filler.end());
    }
    // Shuffling mixes filler and random games, so block order and sorted order differ.
    std::shuffle(list.begin(), list.end(), rng);
    std::vector<TGame> file;
    // Some rounds bring games of up to 255 short cheats.
    bool bigGames = round % 5 == 0;
    for (int i = static_cast<int>(rng() % 8); i > 0; --i)
      file.push_back(bigGames ? RandomGame(rng, 255, 2) : RandomGame(rng, 8, 63));

    // The same list is loaded twice, once for the stepwise edits and once for the merge. The bytes
    // up to the end and the index names are then compared.
    LoadList(list);
    StepwiseMerge(file);
    std::vector<BYTE> expected(g_codeList, CodeListGetEnd());
    std::vector<std::string> expectedIndex = IndexNames();

    LoadList(list);
    ASSERT_EQ(Merge(file), 1);
    std::vector<BYTE> got(g_codeList, CodeListGetEnd());
    ASSERT_EQ(got, expected);
    EXPECT_EQ(IndexNames(), expectedIndex);
  }
}

}  // namespace
