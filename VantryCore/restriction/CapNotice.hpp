// The notices the user gets when an application reaches its daily allowance on limited
// networks. Pure functions over values; use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/Config.hpp"
#include "restriction/AppRow.hpp"

namespace vantry::Presentation {

struct CapNotice {
  std::string appID;
  std::string body;
  friend bool operator==(const CapNotice&, const CapNotice&) = default;
};

// "<name> reached its <cap> for today on limited networks. Vantry <did what>."; absent
// for actions that cannot stop an application (anything but quit, pause and custom).
std::optional<std::string> capReachedNotice(const std::string& name, std::uint64_t capBytes,
                                            LimitAction action);

// "<name> reached its <cap> for this cycle of <plan>. Vantry <did what>."; absent as above.
std::optional<std::string> cycleCapReachedNotice(const std::string& name, std::uint64_t capBytes,
                                                 const std::string& planName, LimitAction action);

// One notice per reached application, in the order of `reached`, for those whose row is
// running, capped, not allowed by the user and limited by quit, pause or custom; never for
// the application itself. Those in `reachedCycle` passed their per-cycle allowance on the
// plan `planName`, the others their daily one.
std::vector<CapNotice> capNotices(const std::vector<std::string>& reached,
                                  const std::vector<AppRow>& rows,
                                  const std::optional<std::string>& ownID,
                                  const std::set<std::string>& reachedCycle = {},
                                  const std::string& planName = {});

}  // namespace vantry::Presentation
