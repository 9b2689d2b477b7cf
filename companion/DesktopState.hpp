// What the companion shows the desktop through its D-Bus API and its tray icon: the
// limiting state and why, the current network and its mark, today's bytes, what is being
// slowed and the busiest applications of the day. A value built on the loop thread from
// each snapshot; copy it anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/NetworkMarks.hpp"
#include "restriction/NetworkCondition.hpp"
#include "restriction/PipelineSnapshot.hpp"

namespace vantry {

struct DesktopApp {
  std::string id;
  std::string name;  // as the rows show it
  std::uint64_t todayBytes = 0;
  // Its busiest destinations today, most bytes first; "" stands for the rest.
  std::vector<std::pair<std::string, std::uint64_t>> destinations;

  friend bool operator==(const DesktopApp&, const DesktopApp&) = default;
};

struct DesktopState {
  bool limited = false;
  std::optional<RestrictionReason> reason;    // why, while limited
  std::optional<std::string> network;         // the name the current network is shown by
  std::optional<NetworkMark> networkMark;     // the user's mark of it
  std::uint64_t todayBytes = 0;               // every application's bytes today
  std::vector<std::string> slowing;           // names being slowed now, while limited
  std::vector<DesktopApp> topToday;           // at most kTopApps, most bytes first
  bool dashboard = false;                     // a dashboard runs that can be opened

  static constexpr std::size_t kTopApps = 3;
  static constexpr std::size_t kTopDestinations = 3;

  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

struct DesktopInputs {
  const PipelineSnapshot& snapshot;
  const std::optional<NetworkCondition>& network;  // absent before the first reading
  const NetworkMarks& marks;
  const std::vector<std::string>& slowedIDs;       // what the filter said it slows
  bool dashboard = false;
};

DesktopState desktopState(const DesktopInputs& inputs);

// The name a person knows the network by: its Wi-Fi name, else its connection's name,
// else the connection's uuid, else the interface it leaves by; absent when none is known.
std::optional<std::string> shownNetworkName(const NetworkIdentity& identity);

}  // namespace vantry
