// The kinds of plan alert, with the raw texts the plan history stores for them.
// Plain values; use from any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace vantry {

enum class PlanAlertKind { percent50, percent75, percent90, pace };

// Every kind, in declaration order.
inline constexpr std::array<PlanAlertKind, 4> kAllPlanAlertKinds = {
    PlanAlertKind::percent50, PlanAlertKind::percent75, PlanAlertKind::percent90, PlanAlertKind::pace};

// "50", "75", "90" or "pace".
constexpr std::string_view rawValue(PlanAlertKind kind) {
  switch (kind) {
    case PlanAlertKind::percent50: return "50";
    case PlanAlertKind::percent75: return "75";
    case PlanAlertKind::percent90: return "90";
    case PlanAlertKind::pace: return "pace";
  }
  return "";
}

// The kind with that raw value; absent for any other text.
constexpr std::optional<PlanAlertKind> planAlertKind(std::string_view raw) {
  for (PlanAlertKind kind : kAllPlanAlertKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

}  // namespace vantry
