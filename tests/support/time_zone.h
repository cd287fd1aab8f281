// Runs a test in a time zone of its choice: TZ set and applied with tzset(),
// the zone before put back at the end of the scope.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// New York: five hours behind UTC in winter, four in summer.
constexpr const char* kNewYork = "America/New_York";
// The card's own zone, where a stamp reads as it is stored.
constexpr const char* kCardZone = "Asia/Tokyo";
