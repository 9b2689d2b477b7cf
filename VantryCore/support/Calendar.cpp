#include "support/Calendar.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <date/tz.h>

namespace vantry {
namespace {

using date::days;
using date::local_seconds;
using date::sys_seconds;
using std::chrono::seconds;

constexpr double kSecondsPerDay = 86400;

// Local wall-clock seconds since 1970 for a moment in `zone`.
double localSeconds(const date::time_zone* zone, Date date) {
  // Moments far outside any calendar (or not numbers) are read as the epoch rather
  // than overflowing the conversions below.
  if (!std::isfinite(date.seconds) || std::fabs(date.seconds) > 3e12) date = Date(0);
  const double whole = std::floor(date.seconds);
  const auto info = zone->get_info(sys_seconds(seconds(static_cast<long long>(whole))));
  return date.seconds + static_cast<double>(info.offset.count());
}

// The moment a local wall-clock time stands for. A time inside a daylight-saving gap is
// read with the offset in force before the gap, which moves it forward by the gap's
// length (00:00 at the start of a gap becomes the first moment after it); a time that
// occurs twice takes its first occurrence.
Date resolveLocal(const date::time_zone* zone, double local) {
  if (!std::isfinite(local) || std::fabs(local) > 3e12) local = 0;
  const double whole = std::floor(local);
  const auto info = zone->get_info(local_seconds(seconds(static_cast<long long>(whole))));
  return Date(local - static_cast<double>(info.first.offset.count()));
}

// Local seconds of y/m/d at the given time of day; absent when the day is not real.
std::optional<double> localFields(int year, int month, int day, double secondOfDay) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const auto dayNumber = date::sys_days(ymd).time_since_epoch().count();
  return static_cast<double>(dayNumber) * kSecondsPerDay + secondOfDay;
}

// Years that keep every computation inside the ranges date/tz and doubles handle exactly.
bool plausibleYear(long long year) { return year > -100000 && year < 100000; }

}  // namespace

std::optional<Calendar> Calendar::make(std::string_view zoneIdentifier) {
  if (zoneIdentifier.empty()) return std::nullopt;
  try {
    const date::time_zone* zone = date::locate_zone(zoneIdentifier);
    return Calendar(std::string(zoneIdentifier), zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Calendar Calendar::current() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (auto calendar = make(name)) return *calendar;
  }
  try {
    const date::time_zone* zone = date::current_zone();
    return Calendar(std::string(zone->name()), zone);
  } catch (const std::exception&) {
    return utc();
  }
}

Calendar Calendar::utc() {
  static const Calendar calendar = [] {
    if (auto c = make("UTC")) return *c;
    if (auto c = make("Etc/UTC")) return *c;
    throw std::runtime_error("the time zone database has no UTC zone");
  }();
  return calendar;
}

DateParts Calendar::parts(Date date) const {
  const double local = localSeconds(zone_, date);
  const double dayNumber = std::floor(local / kSecondsPerDay);
  const double secondOfDay = local - dayNumber * kSecondsPerDay;
  const date::sys_days day{days(static_cast<long long>(dayNumber))};
  const date::year_month_day ymd(day);
  DateParts parts;
  parts.year = static_cast<int>(ymd.year());
  parts.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  parts.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  parts.hour = static_cast<int>(secondOfDay / 3600);
  parts.minute = static_cast<int>((secondOfDay - parts.hour * 3600.0) / 60);
  parts.second = secondOfDay - parts.hour * 3600.0 - parts.minute * 60.0;
  parts.weekday = static_cast<int>(date::weekday(day).c_encoding()) + 1;
  return parts;
}

std::optional<Date> Calendar::midnight(int year, int month, int day) const {
  if (!plausibleYear(year)) return std::nullopt;
  const auto local = localFields(year, month, day, 0);
  if (!local) return std::nullopt;
  return resolveLocal(zone_, *local);
}

Date Calendar::startOfDay(Date date) const {
  const DateParts p = parts(date);
  if (auto start = midnight(p.year, p.month, p.day)) return *start;
  return date;
}

std::optional<Date> Calendar::addingMonths(Date date, int months) const {
  const DateParts p = parts(date);
  const long long monthIndex = static_cast<long long>(p.year) * 12 + (p.month - 1) + months;
  const long long year = monthIndex >= 0 ? monthIndex / 12 : -((-monthIndex + 11) / 12);
  const int month = static_cast<int>(monthIndex - year * 12) + 1;
  if (!plausibleYear(year)) return std::nullopt;
  const int day = std::min(p.day, daysInMonth(static_cast<int>(year), month));
  const double secondOfDay = p.hour * 3600.0 + p.minute * 60.0 + p.second;
  const auto local = localFields(static_cast<int>(year), month, day, secondOfDay);
  if (!local) return std::nullopt;
  return resolveLocal(zone_, *local);
}

std::optional<Date> Calendar::addingDays(Date date, int count) const {
  const double local = localSeconds(zone_, date) + static_cast<double>(count) * kSecondsPerDay;
  if (!std::isfinite(local) || std::fabs(local) > 3e12) return std::nullopt;
  return resolveLocal(zone_, local);
}

int Calendar::daysInMonth(Date date) const {
  const DateParts p = parts(date);
  return daysInMonth(p.year, p.month);
}

int Calendar::daysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  const date::year_month_day_last last{date::year{year} / date::month{static_cast<unsigned>(month)} /
                                       date::last};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

long Calendar::wholeDaysBetween(Date from, Date to) const {
  const double difference = localSeconds(zone_, to) - localSeconds(zone_, from);
  return static_cast<long>(std::trunc(difference / kSecondsPerDay));
}

}  // namespace vantry
