// A data plan: a monthly allowance counted on a dish or on a metered Wi-Fi network,
// and what it is attached to. Plain values; use from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantry {

// What a plan counts: the traffic of one dish or of one Wi-Fi network.
struct PlanAttachment {
  enum class Kind { dish, wifi };

  Kind kind = Kind::wifi;
  std::string value;  // dish identifier or Wi-Fi network name

  static PlanAttachment dish(std::string dishID) { return {Kind::dish, std::move(dishID)}; }
  static PlanAttachment wifi(std::string networkName) { return {Kind::wifi, std::move(networkName)}; }

  bool isDish() const { return kind == Kind::dish; }
  bool isWifi() const { return kind == Kind::wifi; }

  friend bool operator==(const PlanAttachment&, const PlanAttachment&) = default;
};

struct DataPlan {
  std::string id;    // stable; keys all of the plan's stored history
  std::string name;  // the user's name for it
  double capGB = 0;  // allowance in decimal gigabytes; 0 when the plan has none
  int resetDay = 1;  // day of the month a new cycle begins (limited to 1...31 when used)
  PlanAttachment attachment;

  DataPlan() = default;
  // Keeps capGB only when it is finite and above zero, else stores 0; resetDay as given.
  DataPlan(std::string id, std::string name, double capGB, int resetDay, PlanAttachment attachment);

  // The allowance in bytes (10^9 per gigabyte): 0 without an allowance, saturating at
  // 2^64 - 1, fractions truncated.
  std::uint64_t capBytes() const;

  friend bool operator==(const DataPlan&, const DataPlan&) = default;
};

}  // namespace vantry
