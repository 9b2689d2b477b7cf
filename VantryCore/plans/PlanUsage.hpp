// One plan's figures for its current cycle, as the plan tracker reports them.
// Plain value; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "plans/DataPlan.hpp"
#include "plans/DateInterval.hpp"
#include "plans/PlanCorrection.hpp"
#include "plans/PlanCycle.hpp"

namespace vantry {

struct PlanUsage {
  DataPlan plan;
  PlanCycle cycle;
  std::uint64_t usedBytes = 0;   // counted total, or the corrected figure for this cycle
  std::uint64_t macBytes = 0;    // this computer's bytes on the plan in the cycle
  std::uint64_t otherBytes = 0;  // dish plans: other devices' bytes; 0 for Wi-Fi plans
  std::vector<DateInterval> gaps;  // unobserved stretches inside the cycle, oldest first
  std::optional<PlanCorrection> lastCorrection;  // most recent correction, any cycle
  bool isCurrent = false;        // the plan this computer is using now
  int daysUntilReset = 0;
  std::uint64_t todayBytes = 0;  // counted total of the current cycle day

  PlanUsage() = default;
  PlanUsage(DataPlan plan, PlanCycle cycle, std::uint64_t usedBytes, std::uint64_t macBytes,
            std::uint64_t otherBytes, std::vector<DateInterval> gaps,
            std::optional<PlanCorrection> lastCorrection, bool isCurrent, int daysUntilReset,
            std::uint64_t todayBytes)
      : plan(std::move(plan)), cycle(cycle), usedBytes(usedBytes), macBytes(macBytes),
        otherBytes(otherBytes), gaps(std::move(gaps)), lastCorrection(std::move(lastCorrection)),
        isCurrent(isCurrent), daysUntilReset(daysUntilReset), todayBytes(todayBytes) {}

  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};

}  // namespace vantry
