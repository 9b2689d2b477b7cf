/*
 * Decides whether a plan's limit applies now by running a fixed sequence of checks, the first
 * match giving the cause, with the threshold and pace arithmetic left to PlanAlerts.
 */
#include "plans/PlanLimit.hpp"

#include "plans/PlanAlerts.hpp"

namespace vantry::PlanLimits {

std::optional<PlanLimit> evaluate(const DataPlan& plan, std::uint64_t usedBytes, const PlanCycle& cycle, Date now) {
  const std::uint64_t cap = plan.capBytes();
  if (!plan.limits()) return std::nullopt;
  if (plan.limitLiftedUntil && now < *plan.limitLiftedUntil) return std::nullopt;
  if (plan.limitAtPercent && !PlanAlerts::crossedPercents(usedBytes, cap, {*plan.limitAtPercent}).empty()) {
    return PlanLimit{plan.id, plan.name, PlanLimit::Cause::atPercent, *plan.limitAtPercent};
  }
  // The cap is tested separately because paceExceeds answers false once it is reached.
  if (plan.limitWhenAhead && (usedBytes >= cap || PlanAlerts::paceExceeds(usedBytes, cap, cycle, now))) {
    return PlanLimit{plan.id, plan.name, PlanLimit::Cause::ahead, 0};
  }
  return std::nullopt;
}

}  // namespace vantry::PlanLimits
