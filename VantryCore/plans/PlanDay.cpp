#include "plans/PlanDay.hpp"

#include <cstdio>
#include <cstdlib>

namespace vantry::PlanDay {

std::string key(Date date, const Calendar& calendar) {
  const DateParts parts = calendar.parts(date);
  char text[40];
  const int length = std::snprintf(text, sizeof text, "%s%04d-%02d-%02d", parts.year < 0 ? "-" : "",
                                   std::abs(parts.year), parts.month, parts.day);
  return std::string(text, static_cast<std::size_t>(length));
}

Calendar calendar(const Calendar& zoneOf) {
  // Our calendars carry nothing but their zone, so a fresh one in the same zone is an
  // equal value; rebuilding it keeps the intent explicit should settings ever be added.
  return Calendar::make(zoneOf.identifier()).value_or(zoneOf);
}

}  // namespace vantry::PlanDay
