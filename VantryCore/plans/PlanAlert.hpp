// A plan alert to show the user: the plan, which threshold it passed, the used figure
// and the days left in the cycle. Plain value; use from any thread.
#pragma once

#include <cstdint>

#include "plans/DataPlan.hpp"
#include "plans/PlanAlertKind.hpp"

namespace vantry {

struct PlanAlert {
  DataPlan plan;
  PlanAlertKind kind = PlanAlertKind::percent50;
  std::uint64_t usedBytes = 0;  // the plan's used figure when the alert was raised
  int daysUntilReset = 0;

  PlanAlert() = default;
  PlanAlert(DataPlan plan, PlanAlertKind kind, std::uint64_t usedBytes, int daysUntilReset)
      : plan(std::move(plan)), kind(kind), usedBytes(usedBytes), daysUntilReset(daysUntilReset) {}

  friend bool operator==(const PlanAlert&, const PlanAlert&) = default;
};

}  // namespace vantry
