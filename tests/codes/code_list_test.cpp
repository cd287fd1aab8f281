/*
 * Checks the code-list layer against lists built by the fixture: word order and name expansion,
 * the walkers that step over game, cheat and code records, the sorted game index and its lookups,
 * adds and deletes with their count and byte limits, and the refusal of damaged lists. Each
 * fixture test starts and ends from a reset state. A list is loaded from fixture bytes, edited
 * through the code-list calls, and read back in block order or index order. Tests that edit and
 * then use game or cheat numbers again rebuild the indexes in between.
 */
#include <cstring>
#include <functional>

#include "code_list_fixture.h"

namespace {

TEST(CodeListFormat, WordsAreBigEndian) {
  const BYTE bytes[4] = {0x00, 0x00, 0x01, 0x02};
  // 258 is 0x0102, so the high byte comes first; writing 258 gives the same four bytes back.
  EXPECT_EQ(CodeListReadWord(bytes), 258u);
  BYTE out[4];
  CodeListWriteWord(out, 258);
  EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
}

// Each stored name is zero-ended and expanded through its dictionary bytes, and the return is the
// display length. 0xF5 is copied as it stands. Flag 0x80 alone puts "* " before the text, while
// 0x81 shows no mark.
TEST(CodeListFormat, DictionaryExpansion) {
  struct Case {
    std::vector<BYTE> stored;
    BYTE flag;
    const char* display;
  } cases[] = {
      {{0xFC, 0xF8}, 0, "Unlimited Lives"},
      {{'A', 0xFF, 'Z'}, 0, "AInfinite Z"},
      {{0xF6, 0xF7, 0xF9, 0xFA, 0xFB, 0xFD, 0xFE}, 0, "KeyHave EnergyHealthActivate Player Always "},
      {{0xF5, 'x'}, 0, "\xF5x"},
      {{0xF8}, 0x80, "* Lives"},
      {{0xF8}, 0x81, "Lives"},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> name = c.stored;
    name.push_back(0);
    char out[64];
    EXPECT_EQ(CodeListExpandName(out, sizeof out, name.data(), c.flag), std::strlen(c.display));
    EXPECT_STREQ(out, c.display);
  }
  // A small buffer gets a cut text, still ended, and the full length is told.
  char small[6];
  // Six bytes hold five characters and the ending zero. 15 is the length of the whole expansion,
  // so a caller can tell the text was cut.
  EXPECT_EQ(CodeListExpandName(small, sizeof small, Name("\xFC\xF8"), 0), 15u);
  EXPECT_STREQ(small, "Unlim");
}

TEST_F(CodeListTest, WalkersAndCounts) {
  LoadList({{"EMPTY", {}},
            {"G", {CheatWithCodes("ALL", 63), TCheat{"ON", 0x81, {}}, CheatWithCodes("TWO", 2, 0x80)}}});
  // Records start after the four-byte count. "EMPTY" takes 5 name bytes, its zero and a
  // cheat-count byte, so the next record begins 7 bytes on.
  BYTE* empty = g_codeList + 4;
  EXPECT_EQ(CodeListSkipGame(empty), empty + 5 + 2);
  BYTE* game = CodeListSkipGame(empty);
  // The cheat index of "G" is built before any cheat of it is fetched by number; the call gives 1
  // on success.
  ASSERT_EQ(CodeListBuildCheatIndex(CodeListFindGame(Name("G"))), 1);
  BYTE* all = CodeListGetCheat(game, 1);
  // "ALL" and its zero take four bytes, so byte 4 is the flags: 63 codes shifted left by one give
  // 0x7E, which leaves bits 7 and 0 free.
  EXPECT_EQ(all[4], 0x7E);
  EXPECT_EQ(CodeListGetCodeCount(all), 63);
  // 4 name bytes, the flags byte and 63 eight-byte codes (504 bytes).
  EXPECT_EQ(CodeListSkipCheat(all), all + 4 + 1 + 504);
  BYTE* two = CodeListGetCheat(game, 3);
  EXPECT_EQ(CodeListGetCode(two, 2), CodeListNextCode(CodeListGetCode(two, 1)));
  // With seed 0, CheatWithCodes gives code k+1 the value k, so code 2 holds 1.
  EXPECT_EQ(CodeListReadWord(CodeListGetCode(two, 2) + 4), 1u);
  // Code numbers run from 1 to the count, so 0 and 3 are out of range for two codes; null records
  // give null.
  for (int k : {0, 3}) EXPECT_EQ(CodeListGetCode(two, k), nullptr) << k;
  EXPECT_EQ(CodeListGetCode(nullptr, 1), nullptr);
  EXPECT_EQ(CodeListGetCheat(game, 0), nullptr);
  EXPECT_EQ(CodeListGetCheat(game, 4), nullptr);
  EXPECT_EQ(CodeListGetCheat(nullptr, 1), nullptr);

  // A code more or fewer never touches the active bit or bit 0.
  BYTE* on = CodeListGetCheat(game, 2);
  // "ON" and its zero put the flags at byte 3: 0x81 plus one code (1 << 1) gives 0x83. Deleting
  // the code brings back 0x81, and a second delete finds no code.
  ASSERT_EQ(CodeListAddCode(on, 0x11111111, 0x22222222), 1);
  EXPECT_EQ(on[3], 0x83);
  ASSERT_EQ(CodeListDeleteCode(on, 1), 1);
  EXPECT_EQ(on[3], 0x81);
  EXPECT_EQ(CodeListDeleteCode(on, 1), CODELIST_NONE);
}

TEST_F(CodeListTest, GameIndexSortsCaseBlindAndKeepsBlockOrderOfEqualKeys) {
  // Block order unsorted; "b" and "B" have equal keys; 0xFC expands to "Unlimited ".
  LoadList({{"zeta", {}}, {"b", {}}, {"\xFC" "X", {}}, {"Alpha", {}}, {"B", {}}, {"UNLIMITED Y", {}}});
  // Keys are compared after expansion and without case, so the 0xFC name sorts before "UNLIMITED
  // Y". The equal keys "b" and "B" keep their block order.
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "b", "B", "\xFC" "X", "UNLIMITED Y", "zeta"}));
  // Of two equal keys, the lookup gives the first in index order, 2.
  EXPECT_EQ(CodeListFindGame(Name("B")), 2);
  // Spelled-out letters find the dictionary-byte name, and the next line shows the reverse.
  EXPECT_EQ(CodeListFindGame(Name("unlimited x")), 4);
  EXPECT_EQ(CodeListFindGame(Name("\xFC" "y")), 5);
  // Only whole keys match; a prefix is not found.
  EXPECT_EQ(CodeListFindGame(Name("Alph")), CODELIST_NONE);
  // The end is the end of the physically last record, whatever the index says.
  EXPECT_EQ(ListLength(), ListBytes(BlockOrder()).size());
  // Game numbers run from 1 to the count, here 6.
  EXPECT_EQ(CodeListGetGame(0), nullptr);
  EXPECT_EQ(CodeListGetGame(7), nullptr);
}

TEST_F(CodeListTest, AddGameFindsOrInsertsInSortedPlace) {
  // The sorted order is Cc, Mm, Zz, while the block order is Mm, Zz, Cc.
  LoadList({{"Mm", {}}, {"Zz", {}}, {"Cc", {}}});  // physically last is not the last sorted
  // A case-blind match returns the existing number, sets g_bGameFound and adds nothing.
  EXPECT_EQ(CodeListAddGame(Name("mM")), 2);
  EXPECT_EQ(g_bGameFound, 1);
  EXPECT_EQ(CodeListGetGameCount(), 3u);

  EXPECT_EQ(CodeListAddGame(Name("Aa")), 1);  // before game 1, wherever that stands
  EXPECT_EQ(g_bGameFound, 0);
  // Each later add is made against a rebuilt index that includes the game just inserted.
  CodeListBuildGameIndex();
  EXPECT_EQ(CodeListAddGame(Name("Pp")), 4);  // before "Zz"
  CodeListBuildGameIndex();
  // Zzz sorts last, so no game follows it to stand before. The record goes after Cc, the
  // physically last record, and gets number 6.
  EXPECT_EQ(CodeListAddGame(Name("Zzz")), 6);  // after the physically last record
  CodeListBuildGameIndex();
  std::vector<std::string> block;
  for (const TGame& g : BlockOrder()) block.push_back(g.name);
  // The block keeps each record where it was inserted; only the index is sorted.
  EXPECT_EQ(block, (std::vector<std::string>{"Mm", "Pp", "Zz", "Aa", "Cc", "Zzz"}));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Aa", "Cc", "Mm", "Pp", "Zz", "Zzz"}));
}

TEST_F(CodeListTest, AddGameToEmptyList) {
  LoadList({});
  EXPECT_EQ(CodeListFindGame(Name("A")), CODELIST_NONE);
  EXPECT_EQ(CodeListAddGame(Name("A")), 1);
  // 4 count bytes, then "A", its zero and a cheat count of 0.
  EXPECT_EQ(ListLength(), 4u + 3u);
}

// The byte limit: an insertion that ends the list exactly at 130,944 bytes is
// taken; one byte more is refused and changes nothing.
TEST_F(CodeListTest, ListAreaEdge) {
  // Builds a list of exactly fill bytes, so that an insertion of growth bytes ends either one byte
  // past the area or exactly at its end.
  auto fillTo = [](size_t fill) {
    LoadList(FilledList(fill));
    ASSERT_EQ(ListLength(), fill);
  };
  auto lastGame = [] { return CodeListGetGame(static_cast<int>(CodeListGetGameCount())); };
  struct Case {
    const char* what;
    // growth is the record size: a 4-letter game name with its zero and count byte, a 5-letter
    // cheat name with its zero and flags byte, or one 8-byte code.
    size_t growth;
    std::function<int()> insert;
  } cases[] = {
      {"game", 4 + 2, [] { return CodeListAddGame(Name("GGGG")); }},
      {"cheat", 5 + 2, [&] { return CodeListAddCheat(lastGame(), Name("CCCCC")); }},
      {"code", 8, [&] {
         // The code goes into the last cheat of the last game by index, and that game's cheat
         // index is built first.
         CodeListBuildCheatIndex(static_cast<int>(CodeListGetGameCount()));
         BYTE* game = lastGame();
         return CodeListAddCode(CodeListGetCheat(game, CodeListGetCheatCount(game)), 1, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillTo(CODELIST_AREA_SIZE - c.growth + 1);
    // The whole buffer is kept, not just the list area, to show that the refused insertion wrote
    // nothing anywhere.
    std::vector<BYTE> before(g_codeList, g_codeList + CODELIST_BUFFER_SIZE);
    EXPECT_EQ(c.insert(), CODELIST_NO_ROOM);
    EXPECT_EQ(std::memcmp(before.data(), g_codeList, CODELIST_BUFFER_SIZE), 0);

    // With one byte less fill, the same insertion ends exactly at the end of the area and is
    // taken.
    fillTo(CODELIST_AREA_SIZE - c.growth);
    EXPECT_GT(c.insert(), 0);
    EXPECT_EQ(ListLength(), CODELIST_AREA_SIZE);
  }
}

TEST_F(CodeListTest, CountLimits) {
  std::vector<TGame> games;
  // 4095 games fill the game count. The first, G10000, also has 255 cheats and its first cheat has
  // 63 codes, so every count is at its top.
  for (int i = 0; i < 4095; ++i) games.push_back({"G" + std::to_string(10000 + i), {}});
  TGame& big = games[0];
  for (int j = 0; j < 255; ++j) big.cheats.push_back({"c", 0, {}});
  big.cheats[0] = CheatWithCodes("all", 63);
  LoadList(games);
  std::vector<BYTE> before = ListArea();

  // A new game is refused at 4095 games, but a case-blind hit on an existing one still returns its
  // number: G10007 is the 8th.
  EXPECT_EQ(CodeListAddGame(Name("NEW")), CODELIST_NONE);
  EXPECT_EQ(CodeListAddGame(Name("g10007")), 8);
  EXPECT_EQ(g_bGameFound, 1);
  BYTE* game = CodeListGetGame(1);
  EXPECT_EQ(CodeListAddCheat(game, Name("x")), CODELIST_NONE);
  CodeListBuildCheatIndex(1);
  EXPECT_EQ(CodeListAddCode(CodeListGetCheat(game, 1), 1, 2), CODELIST_NONE);
  // The increment calls refuse at the same tops, and the area shows that none of the refused calls
  // changed anything.
  EXPECT_EQ(CodeListIncGameCount(), CODELIST_NONE);
  EXPECT_EQ(CodeListIncCheatCount(game), CODELIST_NONE);
  EXPECT_EQ(CodeListIncCodeCount(CodeListGetCheat(game, 1)), CODELIST_NONE);
  EXPECT_EQ(ListArea(), before);
}

TEST_F(CodeListTest, NamesPastTheirLimitsAreRefused) {
  LoadList({{"G", {}}});
  std::vector<BYTE> before = ListArea();
  EXPECT_EQ(CodeListAddGame(Name("\xFB\xFB\xFB\xFB")), CODELIST_NONE);  // 36 display characters
  // Cheat names are refused at 256 stored bytes and taken at 255; the refused calls leave the area
  // as it was.
  EXPECT_EQ(CodeListAddCheat(CodeListGetGame(1), Name(std::string(256, 'c').c_str())), CODELIST_NONE);
  EXPECT_EQ(ListArea(), before);
  EXPECT_EQ(CodeListAddCheat(CodeListGetGame(1), Name(std::string(255, 'c').c_str())), 1);
}

TEST_F(CodeListTest, DeleteGamesFromTheHighestNumberDown) {
  LoadList({{"E", {CheatWithCodes("e", 1)}}, {"A", {}}, {"C", {}}, {"B", {CheatWithCodes("b", 2)}}, {"D", {}}});
  // Index order is A B C D E. Game 5 (E) is deleted before game 2 (B), so the lower number still
  // names the intended game.
  EXPECT_EQ(CodeListDeleteGame(5), 1);
  EXPECT_EQ(CodeListDeleteGame(2), 1);
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(ListLength(), ListBytes(BlockOrder()).size());
  // Only three games remain, so 4 and 0 are out of range.
  EXPECT_EQ(CodeListDeleteGame(4), CODELIST_NONE);
  EXPECT_EQ(CodeListDeleteGame(0), CODELIST_NONE);
}

TEST_F(CodeListTest, DeletingTheOnlyGameClearsTheBuffer) {
  LoadList({{"ONLY", {CheatWithCodes("c", 3)}}});
  // The buffer runs past the list area; marking bytes there shows that deleting the last game
  // clears them too.
  std::memset(g_codeList + CODELIST_AREA_SIZE, 0xAA, 16);  // bytes past the list area too
  EXPECT_EQ(CodeListDeleteGame(1), 1);
  EXPECT_EQ(CodeListGetGameCount(), 0u);
  std::vector<BYTE> zeros(CODELIST_BUFFER_SIZE - 4, 0);
  EXPECT_EQ(std::memcmp(g_codeList + 4, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(CodeListGetGame(1), nullptr);
}

TEST_F(CodeListTest, DeleteCheatsFromTheHighestNumberDownWithOneIndexBuild) {
  LoadList({{"A", {}}, {"G", {CheatWithCodes("1", 1), CheatWithCodes("2", 2), CheatWithCodes("3", 3), CheatWithCodes("4", 0)}}, {"Z", {}}});
  // Game 2 is G. Its cheat index is built once, then cheat 3 and cheat 1 are deleted in that
  // order, which leaves cheats 2 and 4.
  ASSERT_EQ(CodeListBuildCheatIndex(2), 1);
  BYTE* game = CodeListGetGame(2);
  EXPECT_EQ(CodeListDeleteCheat(game, 3), 1);
  EXPECT_EQ(CodeListDeleteCheat(game, 1), 1);
  CodeListBuildGameIndex();
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{{"A", {}}, {"G", {CheatWithCodes("2", 2), CheatWithCodes("4", 0)}}, {"Z", {}}}));
  EXPECT_EQ(CodeListDeleteCheat(game, 0), CODELIST_NONE);
  // Only three games exist.
  EXPECT_EQ(CodeListBuildCheatIndex(4), CODELIST_NONE);
}

TEST_F(CodeListTest, AddCheatCodeAndActiveBit) {
  LoadList({{"A", {CheatWithCodes("x", 1)}}, {"B", {}}});
  BYTE* game = CodeListGetGame(1);
  // The new cheat is appended as cheat 2. Both indexes are rebuilt before cheat 2 is looked up.
  ASSERT_EQ(CodeListAddCheat(game, Name("y")), 1);
  CodeListBuildGameIndex();
  CodeListBuildCheatIndex(1);
  ASSERT_EQ(CodeListAddCode(CodeListGetCheat(game, 2), 0xDEADBEEF, 0x01020304), 1);
  // SetCheatActive takes a game number and a cheat number; either one out of range gives
  // CODELIST_NONE.
  ASSERT_EQ(CodeListSetCheatActive(1, 2, 1), 1);
  EXPECT_EQ(CodeListSetCheatActive(1, 3, 1), CODELIST_NONE);
  EXPECT_EQ(CodeListSetCheatActive(3, 1, 1), CODELIST_NONE);
  CodeListBuildGameIndex();
  EXPECT_EQ(BlockOrder(), (std::vector<TGame>{{"A", {CheatWithCodes("x", 1), TCheat{"y", 0x80, {{0xDEADBEEF, 0x01020304}}}}}, {"B", {}}}));
  ASSERT_EQ(CodeListSetCheatActive(1, 2, 0), 1);
  CodeListBuildCheatIndex(1);
  // "y" and its zero put the flags at byte 2: one code shifted left gives 2, with the active bit
  // cleared.
  EXPECT_EQ(CodeListGetCheat(CodeListGetGame(1), 2)[2], 2);  // flags: one code, inactive
}

TEST(MoveBytes, OverlapBothWays) {
  BYTE buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Overlapping moves copy as memmove does. Forward, bytes 1..5 land at offsets 2..6; backward,
  // the bytes at 2..6 land at 0..4. A zero length moves nothing.
  MoveBytes(buf + 2, buf, 5);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), (std::vector<BYTE>{1, 2, 1, 2, 3, 4, 5, 8}));
  MoveBytes(buf, buf + 2, 5);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), (std::vector<BYTE>{1, 2, 3, 4, 5, 4, 5, 8}));
  MoveBytes(buf, buf + 1, 0);
  EXPECT_EQ(buf[0], 1);
}

// Lists that would send a walker outside its buffer, or hold more games than
// the index, are refused whole; the list loaded before stays.
TEST_F(CodeListTest, DamagedListsAreRefused) {
  LoadList({{"KEPT", {CheatWithCodes("c", 2)}}});
  std::vector<BYTE> kept = ListArea();

  // The count is big-endian, so 0x10 in byte 2 makes 0x1000, which is 4096 games.
  std::vector<BYTE> tooManyGames = ListBytes({});
  tooManyGames[2] = 0x10;  // 4096 games
  // Dropping the last byte leaves the single code one byte short of the given length.
  std::vector<BYTE> codesPastEnd = ListBytes({{"G", {CheatWithCodes("c", 1)}}});
  codesPastEnd.pop_back();
  std::vector<BYTE> countPastRecords = ListBytes({{"G", {}}});
  // A count of 2 with only one record.
  countPastRecords[3] = 2;
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
    size_t length;  // the bytes are followed by zeros up to it
  } cases[] = {
      {"more than 4095 games", tooManyGames, CODELIST_AREA_SIZE},
      {"codes past the given bytes", codesPastEnd, codesPastEnd.size()},
      {"a count past the records", countPastRecords, countPastRecords.size()},
      {"a name without its zero byte", {0, 0, 0, 1, 'A', 'B'}, 6},
      {"shorter than the count", {0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> bytes = c.bytes;
    // Each case passes its own length to the load, and the bytes are padded with zeros so the
    // buffer is at least that long.
    bytes.resize(std::max(c.length, bytes.size()), 0);
    EXPECT_EQ(CodeListLoad(bytes.data(), c.length), nullptr);
    // After each refusal, the earlier list and its index are untouched.
    EXPECT_EQ(ListArea(), kept);
    EXPECT_EQ(IndexNames(), std::vector<std::string>{"KEPT"});
  }
  // Records that end exactly at the end of the list area are taken.
  std::vector<BYTE> full = ListBytes(FilledList(CODELIST_AREA_SIZE));
  // FilledList fills the area exactly, so the last record ends on the area's final byte.
  ASSERT_EQ(full.size(), CODELIST_AREA_SIZE);
  EXPECT_NE(CodeListLoad(full.data(), full.size()), nullptr);
}

}  // namespace
