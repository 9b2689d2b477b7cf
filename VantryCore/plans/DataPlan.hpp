// A data plan: a monthly allowance counted on a dish, a Wi-Fi network, a network
// connection or a kind of device; what it is attached to, when it raises alerts and when
// it switches limits on. Plain values; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Date.hpp"
#include "support/NetworkDeviceType.hpp"

namespace vantry {

// What a plan counts: the traffic of one dish, or everything this machine sends and
// receives on one Wi-Fi network, on one network connection (by its name or uuid) or
// through one kind of device.
struct PlanAttachment {
  enum class Kind { dish, wifi, connection, device };

  Kind kind = Kind::wifi;
  std::string value;  // dish identifier, Wi-Fi name, connection name or uuid, device type text

  static PlanAttachment dish(std::string dishID) { return {Kind::dish, std::move(dishID)}; }
  static PlanAttachment wifi(std::string networkName) { return {Kind::wifi, std::move(networkName)}; }
  static PlanAttachment connection(std::string nameOrUUID) { return {Kind::connection, std::move(nameOrUUID)}; }
  static PlanAttachment device(NetworkDeviceType type) { return {Kind::device, std::string(deviceTypeText(type))}; }

  bool isDish() const { return kind == Kind::dish; }
  bool isWifi() const { return kind == Kind::wifi; }
  // The plan's total is this machine's own traffic: every kind but the dish.
  bool countsOwnTraffic() const { return kind != Kind::dish; }
  // The device type of a device attachment; absent for the other kinds.
  std::optional<NetworkDeviceType> deviceType() const {
    return kind == Kind::device ? deviceTypeFromText(value) : std::nullopt;
  }

  friend bool operator==(const PlanAttachment&, const PlanAttachment&) = default;
};

struct DataPlan {
  std::string id;    // stable; keys all of the plan's stored history
  std::string name;  // the user's name for it
  double capGB = 0;  // allowance in decimal gigabytes; 0 when the plan has none
  int resetDay = 1;  // day of the month a new cycle begins (limited to 1...31 when used)
  PlanAttachment attachment;
  // The percents that raise an alert once per cycle: ascending, no repeats, each 1...100.
  std::vector<int> alertPercents = defaultAlertPercents();
  // Limits go on while the plan is current and its used figure is at this percent or more.
  std::optional<int> limitAtPercent;
  // Limits go on while the plan is current and its pace would pass the cap before the reset.
  bool limitWhenAhead = false;
  // The user lifted the plan's limit until this moment (the end of the cycle it was lifted in).
  std::optional<Date> limitLiftedUntil;

  static std::vector<int> defaultAlertPercents() { return {50, 75, 90}; }

  DataPlan() = default;
  // Keeps capGB only when it is finite and above zero, else stores 0; resetDay as given.
  DataPlan(std::string id, std::string name, double capGB, int resetDay, PlanAttachment attachment);

  // The allowance in bytes (10^9 per gigabyte): 0 without an allowance, saturating at
  // 2^64 - 1, fractions truncated.
  std::uint64_t capBytes() const;
  // True iff the plan may switch limits on at all (a cap and one of its two switches).
  bool limits() const { return capBytes() > 0 && (limitAtPercent || limitWhenAhead); }

  friend bool operator==(const DataPlan&, const DataPlan&) = default;
};

}  // namespace vantry
