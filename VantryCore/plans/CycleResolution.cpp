#include "plans/CycleResolution.hpp"

#include <algorithm>
#include <cmath>

#include "plans/PlanAlerts.hpp"
#include "plans/PlanDay.hpp"

namespace vantry {

namespace {

CycleState stateFor(const PlanCycle& cycle, const Calendar& calendar, int resetDay) {
  CycleState state;
  state.cycle = cycle;
  state.key = PlanDay::key(cycle.start, calendar);
  state.endKey = PlanDay::key(cycle.end, calendar);
  state.calendar = calendar;
  state.resetDay = resetDay;
  return state;
}

// The widest difference between two zones' offsets: a cycle carried over a change of time
// zone starts at most this far from a reset.
constexpr double kWidestZoneShift = 27 * 3600;

// A cycle that starts on a reset of `resetDay`, or one carried over a change of time zone:
// it started where the old zone's cycle ended and runs to a reset of this zone, under the
// key of the reset it stands for.
bool startsOnAReset(const PlanCycleRecord& record, int resetDay, const Calendar& calendar) {
  const PlanCycle expected = PlanCycle::containing(record.cycle.start, resetDay, calendar);
  if (std::fabs(expected.start - record.cycle.start) < 1) return true;
  if (!(record.cycle.start < record.cycle.end)) return false;
  const PlanCycle regular = PlanCycle::containing(record.cycle.end - 1, resetDay, calendar);
  return std::fabs(regular.end - record.cycle.end) < 1 &&
         PlanDay::key(regular.start, calendar) == record.cycleStart &&
         std::fabs(regular.start - record.cycle.start) < kWidestZoneShift;
}

bool applies(const PlanCorrection& correction, const CycleState& state) {
  if (correction.cycleStart) return *correction.cycleStart == state.key;
  return state.cycle.contains(correction.at);
}

PlanCycleRecord recordOf(const CycleState& state) {
  return PlanCycleRecord(state.cycle, state.key, state.calendar.identifier());
}

std::uint64_t countedTotal(PlanHistory& history, const std::string& planID, const CycleState& state) {
  return history.planTotals(planID, state.key, state.endKey).totalBytes;
}

}  // namespace

std::optional<CycleState> cycleStateFromRecord(const PlanCycleRecord& record, int resetDay, CycleCheck check) {
  const std::optional<Calendar> calendar = Calendar::make(record.timeZoneID);
  if (!calendar) return std::nullopt;
  CycleState state;
  state.resetDay = 0;
  if (check == CycleCheck::strict) {
    if (!startsOnAReset(record, resetDay, *calendar)) return std::nullopt;
    state.resetDay = resetDay;
  }
  state.cycle = record.cycle;
  state.key = record.cycleStart;
  state.endKey = PlanDay::key(record.cycle.end, *calendar);
  state.calendar = *calendar;
  return state;
}

CycleState resolveCycle(PlanHistory& history, CycleCache& cache, const DataPlan& plan, Date now,
                        const Calendar& zoneOf) {
  if (auto cached = cache.find(plan.id); cached != cache.end()) {
    if (cached->second.resetDay == plan.resetDay && cached->second.cycle.contains(now)) return cached->second;
  }

  const std::optional<PlanCycleRecord> record = history.planCycle(plan.id);
  std::optional<CycleState> stored;
  if (record) stored = cycleStateFromRecord(*record, plan.resetDay, CycleCheck::strict);
  if (stored && stored->cycle.contains(now)) {
    cache[plan.id] = *stored;
    return *stored;
  }

  const Calendar calendar = PlanDay::calendar(zoneOf);
  CycleState fresh = stateFor(PlanCycle::containing(now, plan.resetDay, calendar), calendar, plan.resetDay);

  // The reset day changed in the middle of a cycle: the provider's figure for the old
  // cycle moves into the new one, and the thresholds it has passed stay passed.
  if (!stored && record) {
    const std::optional<CycleState> loose = cycleStateFromRecord(*record, 0, CycleCheck::loose);
    if (loose && loose->cycle.contains(now)) {
      const std::optional<PlanCorrection> correction = history.latestCorrection(plan.id);
      if (correction && applies(*correction, *loose)) {
        const std::uint64_t oldUsed = correctedUsedBytes(countedTotal(history, plan.id, *loose), correction, *loose);
        const std::uint64_t newTotal = countedTotal(history, plan.id, fresh);
        PlanCarry carry{PlanCorrection(now, oldUsed, newTotal, fresh.key),
                        PlanAlerts::crossedPercents(oldUsed, plan.capBytes(), plan.alertPercents)};
        history.setPlanCycle(plan.id, recordOf(fresh), carry);
        cache[plan.id] = fresh;
        return fresh;
      }
    }
  }

  // The stored cycle has ended, but the fresh one would reach back into it (the time
  // zone changed): the new cycle starts exactly where the stored one ended.
  if (stored && now >= stored->cycle.end && fresh.cycle.start < stored->cycle.end) {
    if (fresh.key < stored->endKey) {
      fresh = stateFor(PlanCycle::containing(fresh.cycle.end, plan.resetDay, calendar), calendar, plan.resetDay);
    }
    fresh.cycle.start = stored->cycle.end;
    fresh.key = std::max(fresh.key, stored->endKey);
  }

  history.setPlanCycle(plan.id, recordOf(fresh), std::nullopt);
  cache[plan.id] = fresh;
  return fresh;
}

ComputedUsage computeUsage(PlanHistory& history, CycleCache& cache, const DataPlan& plan, Date now, bool isCurrent,
                           const Calendar& zoneOf) {
  const CycleState state = resolveCycle(history, cache, plan, now, zoneOf);
  const PlanTotals totals = history.planTotals(plan.id, state.key, state.endKey);
  const std::optional<PlanCorrection> correction = history.latestCorrection(plan.id);

  std::vector<DateInterval> gaps = history.planGaps(plan.id, state.cycle.start);
  std::erase_if(gaps, [&](const DateInterval& gap) { return !(gap.start < state.cycle.end); });

  const std::uint64_t used = correctedUsedBytes(totals.totalBytes, correction, state);
  const std::uint64_t today = history.planTotals(plan.id, clampedDayKey(now, state), state.endKey).totalBytes;
  const std::uint64_t other =
      plan.attachment.isDish() && totals.macBytes < totals.totalBytes ? totals.totalBytes - totals.macBytes : 0;
  const int daysLeft = state.cycle.daysUntilReset(now, state.calendar);

  return ComputedUsage{PlanUsage(plan, state.cycle, used, totals.macBytes, other, std::move(gaps), correction,
                                 isCurrent, daysLeft, today),
                       state.key};
}

}  // namespace vantry
