// Card time stamps and the clocks of the PC: cards keep Japan time.
#include <ctime>

#include "link/link.h"

namespace {
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kCardZoneSeconds = 9 * 3600;  // UTC+9 all year

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool CardYearFits(int64_t year) { return year >= 0 && year <= 0xFFFF; }
}  // namespace

bool UtcTimeToSeconds(int year, int month, int day, int hour, int minute, int second, int64_t* seconds) {
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return false;
  *seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

bool CardTimeFromSeconds(int64_t seconds, CardTimeStamp* stamp) {
  const int64_t card = seconds + kCardZoneSeconds;
  int64_t days = card / kSecondsPerDay, rest = card % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  if (!CardYearFits(year)) return false;
  *stamp = CardTimeStamp{0,
                         static_cast<BYTE>(rest % 60),
                         static_cast<BYTE>(rest / 60 % 60),
                         static_cast<BYTE>(rest / 3600),
                         static_cast<BYTE>(day),
                         static_cast<BYTE>(month),
                         static_cast<uint16_t>(year)};
  return true;
}

bool CardTimeToSeconds(const CardTimeStamp& stamp, int64_t* seconds) {
  if (!UtcTimeToSeconds(uint16_t{stamp.year}, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second, seconds))
    return false;
  *seconds -= kCardZoneSeconds;
  return true;
}

bool CardTimeToLocal(const CardTimeStamp& stamp, std::tm* local) {
  int64_t seconds;
  if (!CardTimeToSeconds(stamp, &seconds)) return false;
  const std::time_t t = static_cast<std::time_t>(seconds);
  tzset();  // the PC's zone as it is now, also when it changed while the program runs
  return localtime_r(&t, local) != nullptr;
}

bool CardTimeFromLocal(int year, int month, int day, int hour, int minute, int second, CardTimeStamp* stamp) {
  // No zone is a day or more from Japan, so a local year outside these has no card stamp;
  // refusing it first also keeps the fields below from overflowing.
  if (month < 1 || month > 12 || year < -1 || year > 0x10000) return false;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  local.tm_yday = -1;  // stays so only when mktime fails
  const std::tm asked = local;
  const std::time_t t = std::mktime(&local);
  if (local.tm_yday < 0) return false;
  // mktime moves a day past the month's end, or an hour the clocks skip, to
  // another time: such a time does not exist here.
  if (local.tm_year != asked.tm_year || local.tm_mon != asked.tm_mon || local.tm_mday != asked.tm_mday ||
      local.tm_hour != asked.tm_hour || local.tm_min != asked.tm_min || local.tm_sec != asked.tm_sec)
    return false;
  return CardTimeFromSeconds(static_cast<int64_t>(t), stamp);
}
