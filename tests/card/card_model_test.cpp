/*
 * Tests of the card model, built on the view fixture's shared globals. A test fills g_cardEntry,
 * and AddCardItem or FillChildFromEntry copies it into a new CardItem in g_cardItems or in a
 * save's child slots. FreeCardDirectory empties the model. Separate cases check the byte layout of
 * CardTimeStamp and how ConvertSjisTitle turns raw save titles into single-byte text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/card.h"
#include "view_fixture.h"

namespace {

class CardModelTest : public ViewFixture {
 protected:
  // Clears the shared g_cardEntry first so a shorter name leaves no bytes of the last one. The
  // fixed firstCluster and entryRef let tests check that both are copied.
  void Entry(const char* name, uint32_t length, uint32_t mode = 0x2784) {
    std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
    std::strcpy(g_cardEntry.name, name);
    g_cardEntry.length = length;
    g_cardEntry.mode = mode;
    g_cardEntry.firstCluster = 77;
    g_cardEntry.entryRef = 0x80000005;
  }
};

// Four adds fill capacity 4, and the fifth grows it to 8. g_cardItems[0] keeps its pointer, so
// growing moves the pointer array, not the items. The new save's childCount comes from the entry's
// length, 2 here.
TEST_F(CardModelTest, SaveArrayGrowsByFourKeepingOrder) {
  for (int i = 0; i < 4; ++i) {
    Entry(("SAVE" + std::to_string(i)).c_str(), 4);
    EXPECT_EQ(view->AddCardItem(), i + 1);
  }
  EXPECT_EQ(g_cardItemCapacity, 4);
  CardItem* first = g_cardItems[0];
  Entry("SAVE4", 2);
  EXPECT_EQ(view->AddCardItem(), 5);
  EXPECT_EQ(g_cardItemCapacity, 8);
  EXPECT_EQ(g_cardItems[0], first);
  EXPECT_STREQ(g_cardItems[4]->entry.name, "SAVE4");
  EXPECT_EQ(+g_cardItems[4]->childCount, 2);  // unary +: packed fields must not bind to references
  EXPECT_EQ(+g_cardItems[4]->entry.firstCluster, 77u);
  EXPECT_EQ(+g_cardItems[4]->entry.entryRef, 0x80000005u);
  EXPECT_EQ(CardItemChildren(g_cardItems[4]), nullptr);

  // Freeing resets the count to 0 but keeps capacity 8, so the next add reuses slot 0.
  view->FreeCardDirectory();
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(g_cardItemCapacity, 8);
  Entry("AGAIN", 2);
  view->AddCardItem();
  EXPECT_STREQ(g_cardItems[0]->entry.name, "AGAIN");
  view->FreeCardDirectory();
  view->FreeCardDirectory();  // an empty model: nothing to do
  EXPECT_EQ(g_cardItemCount, 0);
}

TEST_F(CardModelTest, ChildTakesItsDisplayNameAndFreeReleasesSlots) {
  Entry("BESLES-12345", 4);
  view->AddCardItem();
  CardItem* save = g_cardItems[0];
  CardItem** slots = AllocCardItemChildren(save, 2);
  ASSERT_NE(slots, nullptr);
  Entry("MONEY$.DAT", 100, 0x1784);
  slots[0] = view->FillChildFromEntry(static_cast<CardItem*>(calloc(1, sizeof(CardItem))));
  // Set by hand, so the model knows one of the two slots holds an item.
  save->childCount = 1;
  EXPECT_STREQ(slots[0]->title, "MONEY..DAT");
  EXPECT_STREQ(slots[0]->entry.name, "MONEY$.DAT");
  EXPECT_EQ(+slots[0]->entry.length, 100u);
  EXPECT_EQ(CardItemChildren(save), slots);
  EXPECT_EQ(view->FillChildFromEntry(nullptr), nullptr);
  view->FreeCardDirectory();  // ASan reports what this leaves behind
}

TEST_F(CardModelTest, TimeStampBytes) {
  // The year 2001 is 0x07D1, so it reads back little-endian as 0xD1, 0x07. Byte 0 is not checked.
  CardTimeStamp t{0, 58, 59, 23, 31, 12, 2001};
  const auto* b = reinterpret_cast<const uint8_t*>(&t);
  EXPECT_EQ(std::vector<int>(b + 1, b + 8), (std::vector<int>{58, 59, 23, 31, 12, 0xD1, 0x07}));
}

std::string Convert(const std::string& src) {
  char out[64];
  ConvertSjisTitle(src.c_str(), out, 64);
  return out;
}

TEST(SaveTitleTest, ShiftJisCases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x82\x60\x82\x61\x82\x4F\x82\x81\x82\x99", "AB0ay"},
      {"\x82\x9A", "?"},
      {"\x81\x40", " "},
      {"\x81\x46", ":"},
      {"\x81\x93", "%"},
      {"\x81\x48", "("},
      {"\x81\x7E", "x"},
      {"\x81\x44\x81\x5E\x81\x66\x81\x7C", "./'-"},
      {"\x80{|}~\x01", "??????"},
      {"A&B$D", "A:B.D"},
      {"1>2", "1/2"},
      {"a^b\\c", "axb-c"},
      {"AB\x82", "AB?"},  // a first byte right before the end: one character, then stop
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in), c.out) << c.in;
  EXPECT_EQ(MapSjisSymbol(0x48), '(');
}

// Seventy one-byte and seventy two-byte characters both come back as 63, so the cut counts output
// characters, not input bytes.
TEST(SaveTitleTest, LongTitlesAreCutAfter63Characters) {
  std::string seventy(70, 'K');
  EXPECT_EQ(Convert(seventy), std::string(63, 'K'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\x82\x60";
  EXPECT_EQ(Convert(wide), std::string(63, 'A'));
}

}  // namespace
