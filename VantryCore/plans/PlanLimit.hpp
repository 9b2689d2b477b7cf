// When a data plan switches limits on: at its percent, or when its pace would pass its cap
// before the reset. Plain value and pure rule; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plans/DataPlan.hpp"
#include "plans/PlanCycle.hpp"
#include "support/Date.hpp"

namespace vantry {

struct PlanLimit {
  enum class Cause {
    atPercent,  // the used figure reached the plan's limitAtPercent
    ahead,      // the pace would pass the cap before the reset (or it is passed)
  };

  std::string planID;
  std::string planName;
  Cause cause = Cause::atPercent;
  int percent = 0;  // the plan's limitAtPercent for atPercent; 0 otherwise

  friend bool operator==(const PlanLimit&, const PlanLimit&) = default;
};

namespace PlanLimits {

// The limit the plan's figures call for at `now`: its percent is checked first, then its
// pace (a used figure at or past the cap counts as ahead). Absent for a plan without a cap
// or without either switch, while the user's lift lasts (now before limitLiftedUntil), or
// when neither holds.
std::optional<PlanLimit> evaluate(const DataPlan& plan, std::uint64_t usedBytes, const PlanCycle& cycle, Date now);

}  // namespace PlanLimits
}  // namespace vantry
