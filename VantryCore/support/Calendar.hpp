// A Gregorian calendar bound to one IANA time zone (date/tz on the system's zone
// database). Values: copy freely, use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/Date.hpp"

namespace date { class time_zone; }

namespace vantry {

// The local wall-clock fields of a moment.
struct DateParts {
  int year = 0;
  int month = 0;   // 1...12
  int day = 0;     // 1...31
  int hour = 0;
  int minute = 0;
  double second = 0;
  int weekday = 0;  // 1 = Sunday ... 7 = Saturday
  friend bool operator==(const DateParts&, const DateParts&) = default;
};

class Calendar {
 public:
  // The calendar for an IANA zone identifier ("Europe/Berlin", "UTC"); absent when the
  // identifier is unknown.
  static std::optional<Calendar> make(std::string_view zoneIdentifier);
  // The calendar of the machine's current time zone (UTC when it cannot be determined).
  static Calendar current();
  // UTC.
  static Calendar utc();

  // The zone identifier this calendar was built from.
  const std::string& identifier() const { return identifier_; }

  DateParts parts(Date date) const;

  // 00:00 local time on the given day. A midnight that does not exist (a daylight-saving
  // gap) resolves to the first moment after the gap. Absent when the fields are not a
  // real day (month 13, 30 February).
  std::optional<Date> midnight(int year, int month, int day) const;

  // 00:00 local time on the day of `date` (first moment after a gap at midnight).
  Date startOfDay(Date date) const;

  // The same local wall-clock time `months` months later (negative: earlier), the day
  // clamped to the length of the target month. Absent when out of range.
  std::optional<Date> addingMonths(Date date, int months) const;

  // The same local wall-clock time `days` days later (negative: earlier).
  std::optional<Date> addingDays(Date date, int days) const;

  // The number of days in the month of `date`.
  int daysInMonth(Date date) const;
  static int daysInMonth(int year, int month);

  // Whole days from `from` to `to` by local wall-clock time, truncated toward zero
  // (negative when `to` is earlier). Midnight to midnight is always a whole number of
  // days, whatever daylight saving does in between.
  long wholeDaysBetween(Date from, Date to) const;

  friend bool operator==(const Calendar& a, const Calendar& b) { return a.identifier_ == b.identifier_; }

 private:
  Calendar(std::string identifier, const date::time_zone* zone) : identifier_(std::move(identifier)), zone_(zone) {}

  std::string identifier_;
  const date::time_zone* zone_;  // owned by the process-wide zone database
};

}  // namespace vantry
