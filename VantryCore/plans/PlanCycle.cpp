#include "plans/PlanCycle.hpp"

#include <algorithm>

namespace vantry {

namespace {

// 00:00 on day min(resetDay, length of the month) of the month that `monthStart` lies in;
// `monthStart` itself when the calendar cannot form that moment.
Date resetMoment(Date monthStart, int resetDay, const Calendar& calendar) {
  const DateParts parts = calendar.parts(monthStart);
  int days = Calendar::daysInMonth(parts.year, parts.month);
  if (days <= 0) days = 28;
  return calendar.midnight(parts.year, parts.month, std::min(resetDay, days)).value_or(monthStart);
}

}  // namespace

PlanCycle PlanCycle::containing(Date date, int resetDay, const Calendar& calendar) {
  const int day = std::clamp(resetDay, 1, 31);
  const DateParts parts = calendar.parts(date);
  const Date monthStart = calendar.midnight(parts.year, parts.month, 1).value_or(date);
  const Date thisReset = resetMoment(monthStart, day, calendar);
  if (thisReset <= date) {
    const Date next = calendar.addingMonths(monthStart, 1).value_or(monthStart);
    return PlanCycle(thisReset, resetMoment(next, day, calendar));
  }
  const Date previous = calendar.addingMonths(monthStart, -1).value_or(monthStart);
  return PlanCycle(resetMoment(previous, day, calendar), thisReset);
}

int PlanCycle::daysUntilReset(Date from, const Calendar& calendar) const {
  return static_cast<int>(calendar.wholeDaysBetween(calendar.startOfDay(from), end));
}

}  // namespace vantry
