// Time-stamp texts and the orders of the card list and the save database.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/lumio_view.h"
#include "pages/pages.h"

namespace {
// The byte is read as a signed 8-bit value, so 0xFF shows as -1, not 255.
int Signed(BYTE b) { return static_cast<int8_t>(b); }

// The fields a stamp's texts show: the PC's local time of the card's Japan
// time, or the bytes as they stand when they name no real time.
struct ShownTime {
  int hour, minute, second, day, month, year;
};

// When the stamp converts, tm's 0-based month gets 1 added and its years since 1900 get 1900
// added. Otherwise the stamp's own fields are shown without conversion.
ShownTime Shown(const CardTimeStamp* stamp) {
  std::tm local;
  if (CardTimeToLocal(*stamp, &local))
    return {local.tm_hour, local.tm_min, local.tm_sec, local.tm_mday, local.tm_mon + 1, local.tm_year + 1900};
  return {Signed(stamp->hour), Signed(stamp->minute), Signed(stamp->second),
          Signed(stamp->day),  Signed(stamp->month),  uint16_t{stamp->year}};
}

// The card prints its own two-digit year: 1900-based before 2000.
int TwoDigitYear(int year) { return year < 2000 ? year - 1900 : year - 2000; }
}  // namespace

void FormatCardDate(const CardTimeStamp* stamp, char* text) {
  const ShownTime t = Shown(stamp);
  // Day 5, month 3, year 2004 gives "05/03/04"; year 1999 gives "05/03/99". The output is bounded
  // at 16 bytes.
  std::snprintf(text, 16, "%02d/%02d/%02d", t.day, t.month, TwoDigitYear(t.year));
}

void FormatCardDateTime(const CardTimeStamp* stamp, char* text) {
  const ShownTime t = Shown(stamp);
  // "13:07:09 05/03/04" is 17 characters; a stamp whose raw bytes read as negative prints wider,
  // and 31 bytes bound it.
  std::snprintf(text, 31, "%02d:%02d:%02d %02d/%02d/%02d", t.hour, t.minute, t.second, t.day, t.month,
                TwoDigitYear(t.year));
}

// Exactly 16 bytes are compared and a zero byte does not stop the loop, so bytes after a title's
// end still count. Only A to Z are folded: "ABC" against "abd" gives -1. Bytes compare unsigned,
// so bytes from 0x80 up sort after ASCII.
int CompareKey16(const char* a, const char* b) {
  for (int i = 0; i < 16; ++i) {
    int ca = static_cast<unsigned char>(a[i]);
    int cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

namespace {
// Compares rather than subtracts, so large 64-bit values cannot overflow the result.
int Order(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Calendar order: year, month, day, hour, minute, second.
int CompareStamps(const CardTimeStamp& a, const CardTimeStamp& b) {
  const int64_t ka[] = {uint16_t{a.year}, a.month, a.day, a.hour, a.minute, a.second};
  const int64_t kb[] = {uint16_t{b.year}, b.month, b.day, b.hour, b.minute, b.second};
  for (int i = 0; i < 6; ++i)
    if (int r = Order(ka[i], kb[i])) return r;
  return 0;
}

const CardItem* Card(const void* p) { return static_cast<const CardItem*>(p); }
const SaveRecordHeader* Db(const void* p) { return static_cast<const SaveRecordHeader*>(p); }

// Moves the records' contents into the order of the comparator; the table of
// pointers keeps its order.
void SortCardsWith(int (*compare)(const void*, const void*)) {
  // qsort needs the records side by side, while g_cardItems holds pointers. Copies are sorted and
  // written back, so each pointer keeps its address but may now hold another save's contents.
  if (!g_cardItems || g_cardItemCount <= 0) return;
  size_t count = static_cast<size_t>(g_cardItemCount);
  auto* block = static_cast<CardItem*>(std::malloc(count * sizeof(CardItem)));
  // Without memory the list keeps its order.
  if (!block) return;
  for (size_t i = 0; i < count; ++i) std::memcpy(&block[i], g_cardItems[i], sizeof(CardItem));
  std::qsort(block, count, sizeof(CardItem), compare);
  for (size_t i = 0; i < count; ++i) std::memcpy(g_cardItems[i], &block[i], sizeof(CardItem));
  std::free(block);
}
}  // namespace

int CompareCardByTitle(const void* a, const void* b) { return CompareKey16(Card(a)->title, Card(b)->title); }

int CompareCardBySize(const void* a, const void* b) {
  if (int r = Order(int32_t{Card(a)->totalSize}, int32_t{Card(b)->totalSize})) return r;
  return CompareCardByTitle(a, b);
}

int CompareCardByType(const void* a, const void* b) {
  if (int r = Order(Card(a)->entry.mode & CARD_MODE_TYPE, Card(b)->entry.mode & CARD_MODE_TYPE)) return r;
  return CompareCardByTitle(a, b);
}

int CompareCardByDate(const void* a, const void* b) {
  if (int r = CompareStamps(Card(a)->entry.created, Card(b)->entry.created)) return r;
  return CompareCardByTitle(a, b);
}

void SortCardByTitle() { SortCardsWith(CompareCardByTitle); }
void SortCardBySize() { SortCardsWith(CompareCardBySize); }
void SortCardByType() { SortCardsWith(CompareCardByType); }
void SortCardByDate() { SortCardsWith(CompareCardByDate); }

// Types 0 to 3 match the four options MarkCardSortOptions marks; any other value leaves the order
// as it is.
void SortCardList() {
  switch (g_cardSortType) {
    case 0: SortCardByTitle(); break;
    case 1: SortCardBySize(); break;
    case 2: SortCardByType(); break;
    case 3: SortCardByDate(); break;
    default: break;
  }
}

int CompareDbByName(const void* a, const void* b) { return CompareKey16(Db(a)->name, Db(b)->name); }

int CompareDbByDescription(const void* a, const void* b) {
  if (int r = CompareKey16(Db(a)->desc, Db(b)->desc)) return r;
  return CompareDbByName(a, b);
}

int CompareDbBySize(const void* a, const void* b) {
  if (int r = Order(int32_t{Db(a)->length}, int32_t{Db(b)->length})) return r;
  return CompareDbByName(a, b);
}

int CompareDbByType(const void* a, const void* b) {
  if (int r = Order(Db(a)->save.entry.mode & CARD_MODE_TYPE, Db(b)->save.entry.mode & CARD_MODE_TYPE)) return r;
  return CompareDbByName(a, b);
}

int CompareDbByDate(const void* a, const void* b) {
  if (int r = CompareStamps(Db(a)->save.entry.created, Db(b)->save.entry.created)) return r;
  return CompareDbByName(a, b);
}

void CLumioView::SortDatabase() {
  static int (*const compare[])(const void*, const void*) = {CompareDbByName, CompareDbByDescription,
                                                             CompareDbBySize, CompareDbByType, CompareDbByDate};
  // Fewer than two records, or a sort type outside 0 to 4, leaves the database unsorted.
  if (!g_dbIndex || g_dbCount <= 1 || g_dbSortType < 0 || g_dbSortType > 4) return;
  int count = g_dbCount < DB_MAX_RECORDS ? g_dbCount : DB_MAX_RECORDS;
  // The records themselves move, so g_dbIndex[n] becomes the n-th record in the chosen order; only
  // the first DB_MAX_RECORDS are sorted.
  std::qsort(g_dbIndex, static_cast<size_t>(count), sizeof(SaveRecordHeader), compare[g_dbSortType]);
}
