/*
 * Decides which alert a used figure calls for, percent thresholds before the pace forecast. The
 * caller passes in the kinds already fired for the cycle and must add the returned marks, since
 * nothing is remembered here.
 */
#include "plans/PlanAlerts.hpp"

namespace vantry::PlanAlerts {

namespace {

constexpr double kPaceMinimumAge = 172800;  // 48 hours: too little history before that

struct Threshold {
  unsigned percent;
  PlanAlertKind kind;
};
constexpr Threshold kThresholds[] = {
    {50, PlanAlertKind::percent50}, {75, PlanAlertKind::percent75}, {90, PlanAlertKind::percent90}};

}  // namespace

std::set<PlanAlertKind> crossedPercents(std::uint64_t usedBytes, std::uint64_t capBytes) {
  std::set<PlanAlertKind> crossed;
  if (capBytes == 0) return crossed;
  for (const Threshold& threshold : kThresholds) {
    // The products need 128 bits: a byte count times 100 can pass 2^64. Comparing products also
    // avoids rounding, so 50 of 100 bytes reaches 50 %.
    if (static_cast<unsigned __int128>(usedBytes) * 100 >= static_cast<unsigned __int128>(capBytes) * threshold.percent) {
      crossed.insert(threshold.kind);
    }
  }
  return crossed;
}

PlanAlertDecision evaluate(std::uint64_t usedBytes, std::uint64_t capBytes, const PlanCycle& cycle, Date now,
                           const std::set<PlanAlertKind>& fired) {
  if (capBytes == 0) return {};
  std::set<PlanAlertKind> newly;
  for (PlanAlertKind kind : crossedPercents(usedBytes, capBytes)) {
    if (fired.count(kind) == 0) newly.insert(kind);
  }
  // The set sorts by declaration order, so its last element is the highest percent.
  if (!newly.empty()) {
    // A jump over several thresholds shows only the highest but marks them all.
    const PlanAlertKind highest = *newly.rbegin();
    return PlanAlertDecision{highest, std::move(newly)};
  }
  if (fired.count(PlanAlertKind::pace) > 0 || usedBytes >= capBytes) return {};
  const double elapsed = now - cycle.start;
  if (elapsed < kPaceMinimumAge) return {};
  // The average rate so far, stretched over the cycle: 30 GB in 3 of 30 days projects to 300 GB.
  // The age check above keeps elapsed above zero.
  const double projected = static_cast<double>(usedBytes) / elapsed * (cycle.end - cycle.start);
  if (projected > static_cast<double>(capBytes)) return PlanAlertDecision{PlanAlertKind::pace, {PlanAlertKind::pace}};
  return {};
}

}  // namespace vantry::PlanAlerts
