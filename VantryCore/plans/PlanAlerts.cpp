/*
 * Compares a plan's use with its cap in two ways, exact percent thresholds and a straight-line
 * projection, and evaluate() joins them: new percents win, and the pace is tested only when there
 * are none.
 */
#include "plans/PlanAlerts.hpp"

namespace vantry::PlanAlerts {

std::set<PlanAlertKind> crossedPercents(std::uint64_t usedBytes, std::uint64_t capBytes,
                                        const std::vector<int>& percents) {
  std::set<PlanAlertKind> crossed;
  if (capBytes == 0) return crossed;
  for (int percent : percents) {
    const auto kind = PlanAlertKind::percent(percent);
    if (!kind) continue;
    // Widening to 128 bits keeps both products from wrapping. With a cap of 1000, 750 bytes reach
    // 75 % (75000 >= 75000) but 749 do not.
    if (static_cast<unsigned __int128>(usedBytes) * 100 >=
        static_cast<unsigned __int128>(capBytes) * static_cast<unsigned>(percent)) {
      crossed.insert(*kind);
    }
  }
  return crossed;
}

bool paceExceeds(std::uint64_t usedBytes, std::uint64_t capBytes, const PlanCycle& cycle, Date now) {
  if (capBytes == 0 || usedBytes >= capBytes) return false;
  const double elapsed = now - cycle.start;
  if (elapsed < kPaceMinimumAge) return false;
  // The age check above also keeps the divisor well over zero. 11 GB after 3 of 30 days projects
  // to 110 GB, past a 100 GB cap.
  const double projected = static_cast<double>(usedBytes) / elapsed * (cycle.end - cycle.start);
  return projected > static_cast<double>(capBytes);
}

PlanAlertDecision evaluate(std::uint64_t usedBytes, std::uint64_t capBytes, const PlanCycle& cycle, Date now,
                           const std::set<PlanAlertKind>& fired, const std::vector<int>& percents) {
  if (capBytes == 0) return {};
  std::set<PlanAlertKind> newly;
  for (PlanAlertKind kind : crossedPercents(usedBytes, capBytes, percents)) {
    // With 50 fired and 50, 75 and 90 crossed, 75 and 90 are marked and 90 is shown.
    if (fired.count(kind) == 0) newly.insert(kind);
  }
  if (!newly.empty()) {
    // A jump over several thresholds shows only the highest but marks them all.
    const PlanAlertKind highest = *newly.rbegin();
    return PlanAlertDecision{highest, std::move(newly)};
  }
  if (fired.count(PlanAlertKind::pace) > 0) return {};
  if (paceExceeds(usedBytes, capBytes, cycle, now)) return PlanAlertDecision{PlanAlertKind::pace, {PlanAlertKind::pace}};
  return {};
}

}  // namespace vantry::PlanAlerts
