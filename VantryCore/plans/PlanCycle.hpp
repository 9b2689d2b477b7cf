// One billing cycle of a plan, the half-open interval [start, end), and the cycle
// arithmetic for a reset day. Plain value; use from any thread.
#pragma once

#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry {

struct PlanCycle {
  Date start;
  Date end;

  PlanCycle() = default;
  PlanCycle(Date start, Date end) : start(start), end(end) {}

  // The cycle that holds `date` for the reset day (limited to 1...31; a reset day past
  // the month's end falls on its last day). The reset moment belongs to the new cycle.
  static PlanCycle containing(Date date, int resetDay, const Calendar& calendar);

  // Whole local days from the start of the day of `from` to `end`; negative after the
  // end, 0 when the calendar gives no answer.
  int daysUntilReset(Date from, const Calendar& calendar) const;

  bool contains(Date date) const { return start <= date && date < end; }

  friend bool operator==(const PlanCycle&, const PlanCycle&) = default;
};

}  // namespace vantry
