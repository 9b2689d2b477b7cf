// The kinds of plan alert (a percent of the allowance reached, or a pace that would pass
// it), with the raw texts the plan history stores for them. Plain values; any thread.
#pragma once

#include <array>
#include <charconv>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

class PlanAlertKind {
 public:
  static constexpr int kLowestPercent = 1;
  static constexpr int kHighestPercent = 100;

  // The kind of `percent` % reached; absent outside 1...100.
  static constexpr std::optional<PlanAlertKind> percent(int percent) {
    if (percent < kLowestPercent || percent > kHighestPercent) return std::nullopt;
    return PlanAlertKind(percent);
  }
  // The projection to the cycle's end passes the allowance.
  static const PlanAlertKind pace;
  static const PlanAlertKind percent50;
  static const PlanAlertKind percent75;
  static const PlanAlertKind percent90;

  constexpr bool isPace() const { return percent_ == 0; }
  // The percent reached; 0 for pace.
  constexpr int percentValue() const { return percent_; }

  // Percents ascending, pace after every percent.
  friend constexpr auto operator<=>(PlanAlertKind a, PlanAlertKind b) {
    const int left = a.isPace() ? kHighestPercent + 1 : a.percent_;
    const int right = b.isPace() ? kHighestPercent + 1 : b.percent_;
    return left <=> right;
  }
  friend constexpr bool operator==(PlanAlertKind, PlanAlertKind) = default;

 private:
  explicit constexpr PlanAlertKind(int percent) : percent_(percent) {}
  int percent_;  // 0 for pace
};

inline constexpr PlanAlertKind PlanAlertKind::pace = PlanAlertKind(0);
inline constexpr PlanAlertKind PlanAlertKind::percent50 = PlanAlertKind(50);
inline constexpr PlanAlertKind PlanAlertKind::percent75 = PlanAlertKind(75);
inline constexpr PlanAlertKind PlanAlertKind::percent90 = PlanAlertKind(90);

// The kinds of a plan that keeps the standard thresholds, in order.
inline constexpr std::array<PlanAlertKind, 4> kAllPlanAlertKinds = {
    PlanAlertKind::percent50, PlanAlertKind::percent75, PlanAlertKind::percent90, PlanAlertKind::pace};

// The percent in decimal ("50", "80", "100") or "pace".
inline std::string rawValue(PlanAlertKind kind) {
  return kind.isPace() ? std::string("pace") : std::to_string(kind.percentValue());
}

// The kind with that raw value: "pace", or a percent 1...100 in plain decimal (no sign,
// no leading zero); absent for any other text.
inline std::optional<PlanAlertKind> planAlertKind(std::string_view raw) {
  if (raw == "pace") return PlanAlertKind::pace;
  if (raw.empty() || raw.size() > 3 || raw.front() == '0') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (error != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return PlanAlertKind::percent(value);
}

}  // namespace vantry
