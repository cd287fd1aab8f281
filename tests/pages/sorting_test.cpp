/*
 * Tests the card time texts and the orders of the card and database lists. FormatCardDate and
 * FormatCardDateTime write into caller buffers of 16 and 31 bytes. They convert a valid card stamp
 * to the PC's local time and print a stamp that names no real time as stored. The comparators
 * order saves by title, size, type or date and break ties on a case-folded 16-byte title.
 * SortCardList and SortDatabase apply them according to g_cardSortType and g_dbSortType.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pages/pages.h"
#include "time_zone.h"
#include "view_fixture.h"

namespace {

// Fields follow the stamp's layout: an unused byte, second, minute, hour, day, month, then a
// 16-bit year.
CardTimeStamp Stamp(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return CardTimeStamp{0, static_cast<BYTE>(s), static_cast<BYTE>(mi), static_cast<BYTE>(h),
                       static_cast<BYTE>(d),  static_cast<BYTE>(mo), static_cast<uint16_t>(y)};
}

TEST(TimeStampTextTest, Formats) {
  ScopedTimeZone zone(kCardZone);
  // Fields print as signed bytes: 0x80 as -128, 0xFF as -1, 0x81 as -127. The year prints as year
  // minus 1900 in at least two digits, so 2100 gives 100 and 0 gives -1900.
  struct Case {
    CardTimeStamp stamp;
    const char* date;
    const char* dateTime;
  } cases[] = {
      {Stamp(2001, 4, 3, 9, 5, 7), "03/04/01", "09:05:07 03/04/01"},
      {Stamp(1999, 12, 31, 23, 59, 58), "31/12/99", "23:59:58 31/12/99"},
      {Stamp(2000, 1, 1), "01/01/00", "00:00:00 01/01/00"},
      {Stamp(2100, 1, 1), "01/01/100", "00:00:00 01/01/100"},
      {Stamp(2001, 0x80, 0xFF, 0x81), "-1/-128/01", "-127:00:00 -1/-128/01"},
      // Every field at its widest: 15 and 30 characters.
      {Stamp(0, 0x80, 0x80, 0x80, 0x80, 0x80), "-128/-128/-1900", "-128:-128:-128 -128/-128/-1900"},
  };
  for (const Case& c : cases) {
    char date[17], dateTime[32];
    // Filling with 'x' shows anything written past the terminator. The widest texts plus their
    // terminators fill exactly 16 and 31 bytes.
    std::memset(date, 'x', sizeof date);
    std::memset(dateTime, 'x', sizeof dateTime);
    FormatCardDate(&c.stamp, date);
    FormatCardDateTime(&c.stamp, dateTime);
    EXPECT_STREQ(date, c.date);
    EXPECT_STREQ(dateTime, c.dateTime);
    EXPECT_EQ(date[16], 'x');  // nothing past the 16 bytes the caller promises
    EXPECT_EQ(dateTime[31], 'x');
  }
}

// Cards keep Japan time; the texts give the PC's local time, day, month and
// year included. A stamp that names no real time is shown as it is stored.
TEST(TimeStampTextTest, ShowThePcsLocalTime) {
  struct Case {
    const char* zone;
    CardTimeStamp stamp;  // as the card holds it
    const char* date;
    const char* dateTime;
  } cases[] = {
      {kNewYork, Stamp(2026, 12, 13, 9, 50, 13), "12/12/26", "19:50:13 12/12/26"},
      {"EST5EDT,M3.2.0,M11.1.0", Stamp(2026, 12, 13, 9, 50, 13), "12/12/26", "19:50:13 12/12/26"},
      {kNewYork, Stamp(2027, 1, 1, 8, 30), "31/12/26", "18:30:00 31/12/26"},
      {kNewYork, Stamp(2026, 7, 1, 12), "30/06/26", "23:00:00 30/06/26"},  // daylight saving time
      {kNewYork, Stamp(2024, 3, 1, 13, 59, 59), "29/02/24", "23:59:59 29/02/24"},
      {kNewYork, Stamp(2000, 1, 1, 5), "31/12/99", "15:00:00 31/12/99"},
      {kNewYork, Stamp(2000, 2, 29, 20), "29/02/00", "06:00:00 29/02/00"},  // 2000 is a leap year
      {"UTC0", Stamp(2026, 12, 13, 8, 59, 59), "12/12/26", "23:59:59 12/12/26"},
      {"UTC0", Stamp(2026, 12, 13, 9), "13/12/26", "00:00:00 13/12/26"},
      {"Pacific/Kiritimati", Stamp(2026, 12, 31, 20), "01/01/27", "01:00:00 01/01/27"},
      {kCardZone, Stamp(2026, 12, 13, 9, 50, 13), "13/12/26", "09:50:13 13/12/26"},
      {kNewYork, Stamp(2026, 2, 30, 12), "30/02/26", "12:00:00 30/02/26"},
      {kNewYork, Stamp(2026, 13, 1, 12), "01/13/26", "12:00:00 01/13/26"},
      {kNewYork, Stamp(2026, 1, 1, 24), "01/01/26", "24:00:00 01/01/26"},
      {kNewYork, Stamp(2001, 0x80, 0xFF, 0x81), "-1/-128/01", "-127:00:00 -1/-128/01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.dateTime);
    // The card zone is nine hours ahead of UTC: 09:50:13 on 13 December is 00:50:13 UTC, which New
    // York (UTC-5) shows as 19:50:13 on the 12th. Stamps with 30 February, month 13 or hour 24
    // keep their stored values.
    ScopedTimeZone zone(c.zone);
    // The buffers are exactly the sizes the formatters may fill.
    char date[16], dateTime[31];
    FormatCardDate(&c.stamp, date);
    FormatCardDateTime(&c.stamp, dateTime);
    EXPECT_STREQ(date, c.date);
    EXPECT_STREQ(dateTime, c.dateTime);
  }
}

CardItem Card(const char* title, int size = 0, uint32_t mode = 0, CardTimeStamp created = Stamp(2001, 1, 1)) {
  CardItem c{};
  // The value-initialised item keeps its last title byte zero, so the copy stays terminated.
  std::strncpy(c.title, title, sizeof c.title - 1);
  c.totalSize = size;
  c.entry.mode = mode;
  c.entry.created = created;
  return c;
}

// Reduces a comparator's result to -1, 0 or 1, so only the sign is checked.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CardCompareTest, EveryComparatorEndsOnTheSixteenByteTitleKey) {
  struct Case {
    int (*compare)(const void*, const void*);
    CardItem a, b;
    int expected;
  } cases[] = {
      {CompareCardByTitle, Card("apple"), Card("Banana"), -1},
      {CompareCardByTitle, Card("ABC"), Card("abc"), 0},
      {CompareCardByTitle, Card("same sixteen cha-X"), Card("SAME SIXTEEN CHA-Y"), 0},  // only 16 bytes count
      {CompareCardByTitle, Card("_x"), Card("ax"), -1},  // '_' (0x5F) before 'a', not after 'A'
      {CompareCardBySize, Card("z", -5), Card("a", 3), -1},  // signed
      {CompareCardBySize, Card("b", 7), Card("a", 7), 1},
      {CompareCardByType, Card("z", 0, 0x2784), Card("a", 0, 0x2794), -1},  // PlayStation 2 saves first
      {CompareCardByType, Card("b", 0, 0x2794), Card("a", 0, 0x2794), 1},
      // Calendar order: 31 December comes before 1 January of the next year.
      {CompareCardByDate, Card("a", 0, 0, Stamp(2001, 12, 31)), Card("b", 0, 0, Stamp(2002, 1, 1)), -1},
      {CompareCardByDate, Card("a", 0, 0, Stamp(2001, 3, 1)), Card("b", 0, 0, Stamp(2001, 2, 28)), 1},
      {CompareCardByDate, Card("a", 0, 0, Stamp(2001, 1, 1, 9, 0, 0)), Card("b", 0, 0, Stamp(2001, 1, 1, 8, 59, 59)), 1},
      {CompareCardByDate, Card("a", 0, 0, Stamp(2001, 0x80, 1)), Card("b", 0, 0, Stamp(2001, 12, 1)), 1},  // unsigned
      {CompareCardByDate, Card("b", 0, 0, Stamp(2001, 1, 1, 1, 1, 1)), Card("a", 0, 0, Stamp(2001, 1, 1, 1, 1, 1)), 1},
  };
  // Each case also runs with the arguments swapped, which must flip the sign. Titles fold case, so
  // '_' (0x5F) sorts before 'a' (0x61). Size is signed, date fields compare unsigned (month 0x80
  // comes after 12), and equal stamps fall back to the title.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Sign(cases[i].compare(&cases[i].a, &cases[i].b)), cases[i].expected);
    EXPECT_EQ(Sign(cases[i].compare(&cases[i].b, &cases[i].a)), -cases[i].expected);
  }
  // abc and ABC differ when the bytes after their zeros differ.
  CardItem a = Card("abc"), b = Card("ABC");
  // Byte 5 lies after "ABC"'s terminator, but the key still covers it, so a's zero sorts before
  // 'q'.
  b.title[5] = 'q';
  EXPECT_EQ(CompareCardByTitle(&a, &b), -1);
}

class CardSortTest : public ViewFixture {
 protected:
  // Takes a slot from AddCardItem, then overwrites the whole record with Card(...).
  void Add(const char* title, int size, uint32_t mode, CardTimeStamp created) {
    std::memset(&g_cardEntry, 0, sizeof g_cardEntry);
    g_cardEntry.length = 2;
    view->AddCardItem();
    CardItem* s = g_cardItems[g_cardItemCount - 1];
    *s = Card(title, size, mode, created);
  }
  std::string Titles() {
    std::string out;
    for (int i = 0; i < g_cardItemCount; ++i) out += std::string(g_cardItems[i]->title) + " ";
    return out;
  }
};

TEST_F(CardSortTest, SortMovesContentsAndKeepsThePointers) {
  Add("Cee", 10, 0x2794, Stamp(2002, 1, 1));
  Add("bee", 30, 0x2784, Stamp(2001, 12, 31));
  Add("Aye", 20, 0x2784, Stamp(2003, 6, 1));
  // Children are attached after the records are filled, to Cee at position 0.
  CardItem** slots = AllocCardItemChildren(g_cardItems[0], 1);  // travels with Cee's record
  std::vector<CardItem*> pointers(g_cardItems, g_cardItems + 3);
  struct Case {
    int type;
    const char* order;
  } cases[] = {{0, "Aye bee Cee "}, {1, "Cee Aye bee "}, {2, "Aye bee Cee "}, {3, "bee Cee Aye "}, {9, "bee Cee Aye "}};
  // Type 0 sorts by title and 1 by size (10, 20, 30). Type 2 sorts by type with a title tie-break,
  // and 3 by date. Type 9 leaves the date order in place.
  for (const Case& c : cases) {
    g_cardSortType = c.type;
    SortCardList();
    EXPECT_EQ(Titles(), c.order) << c.type;
  }
  // Sorting swaps record contents, not the pointers in g_cardItems. Cee's children follow its
  // contents to position 1.
  EXPECT_EQ(std::vector<CardItem*>(g_cardItems, g_cardItems + 3), pointers);
  EXPECT_EQ(CardItemChildren(g_cardItems[1]), slots);
}

SaveRecordHeader Record(const char* name, const char* desc = "", int length = 0, uint32_t mode = 0,
                        CardTimeStamp created = Stamp(2001, 1, 1)) {
  SaveRecordHeader r{};
  std::strncpy(r.name, name, 16);
  std::strncpy(r.desc, desc, 16);
  r.length = length;
  r.save.entry.mode = mode;
  r.save.entry.created = created;
  return r;
}

TEST_F(CardSortTest, DatabaseOrders) {
  // The records hold three ties, each settled by name: a desc tie ("one" twice; "two" and "TWO"
  // fold together), a size tie at 500 and a date tie on 31/12/2001.
  const SaveRecordHeader records[] = {
      Record("delta", "one", 900, 0x2794, Stamp(2002, 1, 1)),
      Record("Alpha", "two", 500, 0x2784, Stamp(2001, 12, 31)),
      Record("charlie", "one", 500, 0x2794, Stamp(2003, 1, 1)),
      Record("Bravo", "TWO", 100, 0x2784, Stamp(2001, 12, 31)),
  };
  struct Case {
    int type;
    const char* order;
  } cases[] = {{0, "Alpha Bravo charlie delta "}, {1, "charlie delta Alpha Bravo "},
               {2, "Bravo Alpha charlie delta "}, {3, "Alpha Bravo charlie delta "},
               {4, "Alpha Bravo delta charlie "}, {7, "delta Alpha charlie Bravo "}};
  for (const Case& c : cases) {
    // The index is refilled before each case, because each sort reorders it in place.
    std::memcpy(g_dbIndex, records, sizeof records);
    g_dbCount = 4;
    g_dbSortType = c.type;
    view->SortDatabase();
    std::string order;
    for (int i = 0; i < g_dbCount; ++i) order += std::string(g_dbIndex[i].name) + " ";
    // Type 0 sorts by name, 1 by desc, 2 by size, 3 by type and 4 by date; type 7 leaves the
    // records as copied.
    EXPECT_EQ(order, c.order) << c.type;
  }
}

}  // namespace
