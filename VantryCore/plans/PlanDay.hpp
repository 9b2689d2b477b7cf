// Day keys of plan history ("2025-03-05") and the plan calendar they are taken in.
// Pure functions; call from any thread.
#pragma once

#include <string>

#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry::PlanDay {

// The date's local year, month and day as "YYYY-MM-DD" (year padded to at least 4
// digits). Keys of 4-digit years sort as text in date order.
std::string key(Date date, const Calendar& calendar);

// A fresh Gregorian calendar in the time zone of `zoneOf`.
Calendar calendar(const Calendar& zoneOf);

}  // namespace vantry::PlanDay
