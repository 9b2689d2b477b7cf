// The data-plan history kept in the usage database: each plan's bytes per day, its
// corrections, unobserved stretches, fired alerts and current cycle, and each dish's
// read cursor. A view over a UsageStore, sharing its connection and lock, so any thread
// may call it while the store lives. Every operation may throw UsageStoreError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plans/DateInterval.hpp"
#include "plans/DishCursor.hpp"
#include "plans/PlanAlertKind.hpp"
#include "plans/PlanCorrection.hpp"
#include "plans/PlanCycle.hpp"
#include "store/UsageStore.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry {

// A plan's byte sums over a range of days.
struct PlanTotals {
  std::uint64_t macBytes = 0;
  std::uint64_t totalBytes = 0;

  friend bool operator==(const PlanTotals&, const PlanTotals&) = default;
};

// The stored form of a plan's current cycle: bounds, key and the zone it was computed in.
struct PlanCycleRecord {
  PlanCycle cycle;
  std::string cycleStart;  // day key of cycle.start
  std::string timeZoneID;

  PlanCycleRecord() = default;
  PlanCycleRecord(PlanCycle cycle, std::string cycleStart, std::string timeZoneID)
      : cycle(cycle), cycleStart(std::move(cycleStart)), timeZoneID(std::move(timeZoneID)) {}

  friend bool operator==(const PlanCycleRecord&, const PlanCycleRecord&) = default;
};

// A correction carried into a new cycle, with the alert kinds to mark as already fired.
struct PlanCarry {
  PlanCorrection correction;
  std::set<PlanAlertKind> kinds;
};

class PlanHistory {
 public:
  explicit PlanHistory(UsageStore& store);

  // Adds to the plan's row for `day` (each column saturating at 2^63 - 1).
  void addPlanBytes(const std::string& planID, const std::string& day, std::uint64_t macBytes,
                    std::uint64_t totalBytes);

  // Adds each application's bytes to its row of the plan's `day` in plan_app_days, a table
  // beside the others that is made on first use.
  void addPlanAppBytes(const std::string& planID, const std::string& day,
                       const std::map<std::string, std::uint64_t>& bytesByApp);
  // Each application's bytes on the plan over fromDay <= day < beforeDay; empty when none
  // were ever stored.
  std::map<std::string, std::uint64_t> planAppTotals(const std::string& planID, const std::string& fromDay,
                                                     const std::string& beforeDay);

  // Sums of the plan's days with fromDay <= day (< beforeDay when given); (0, 0) for none.
  PlanTotals planTotals(const std::string& planID, const std::string& fromDay,
                        const std::optional<std::string>& beforeDay);

  // Stores the correction and marks `markingAlerts` as fired for `cycleStart`, atomically.
  void addCorrection(const std::string& planID, const PlanCorrection& correction,
                     const std::set<PlanAlertKind>& markingAlerts, const std::string& cycleStart);

  // The plan's most recent correction, whichever cycle it belongs to.
  std::optional<PlanCorrection> latestCorrection(const std::string& planID);

  std::optional<DishCursor> dishCursor(const std::string& dishID);

  // Compare-and-set: when the stored cursor of cursor.dishID equals `expecting` (both
  // absent counts as equal), adds the day bytes and gaps to the plan, stores `cursor` and
  // returns true; otherwise writes nothing and returns false.
  bool commitDishRead(const std::string& planID, const std::map<std::string, std::uint64_t>& bytesByDay,
                      const std::vector<DateInterval>& gaps, const DishCursor& cursor,
                      const std::optional<DishCursor>& expecting);

  // Alert kinds already fired for the plan in the cycle with that key.
  std::set<PlanAlertKind> firedPlanAlerts(const std::string& planID, const std::string& cycleStart);

  // Records the kinds as fired; an empty set touches nothing.
  void markPlanAlerts(const std::string& planID, const std::string& cycleStart,
                      const std::set<PlanAlertKind>& kinds);

  std::optional<PlanCycleRecord> planCycle(const std::string& planID);

  // Stores the plan's current cycle; with `carrying`, also its correction and the kinds
  // to mark for record.cycleStart, all in one transaction.
  void setPlanCycle(const std::string& planID, const PlanCycleRecord& record,
                    const std::optional<PlanCarry>& carrying);

  // The plan's unobserved stretches ending after `endingAfter`, ordered by start, end.
  std::vector<DateInterval> planGaps(const std::string& planID, Date endingAfter);

  // Deletes plan days and alert cycles keyed before `before`'s day (in the calendar's
  // zone), and gaps and corrections before `before`. Cycles and cursors stay.
  void prunePlanHistory(Date before, const Calendar& calendar);

 private:
  UsageStore& store_;
};

}  // namespace vantry
