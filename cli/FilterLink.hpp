// The companion's side of the filter's control channel: pushes a policy and reads back
// the filter's status, with a short time-out. A filter that is not running answers
// nothing. Used from one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/Paths.hpp"
#include "filter/PolicyHolder.hpp"
#include "filter/FilterPolicy.hpp"

namespace vantry {

class FilterLink {
 public:
  // Seconds a push may take before the filter counts as not running.
  static constexpr double kTimeoutSeconds = 2;

  // The filter's socket for the version of the VantryFilter installed beside this
  // program, in VANTRY_FILTER_SOCKET_FOLDER or the filter's default folder.
  explicit FilterLink(const Environment& environment = currentEnvironment());
  explicit FilterLink(std::filesystem::path socketPath);

  // The filter's status after it applied `policy`; absent when no filter answered or
  // when it obeys another companion (then `heldBy` names that one).
  std::optional<FilterStatus> apply(const FilterPolicy& policy);
  // The other companion that refused the last `apply`; absent when it was not refused.
  const std::optional<PolicyHolder>& heldBy() const { return heldBy_; }
  // Why the last `apply` got no answer ("the filter closed the connection"); absent when
  // it was answered or refused.
  const std::optional<std::string>& failure() const { return failure_; }

  // "another companion (user alice, pid 1234)", the user by name where it has one.
  static std::string describe(const PolicyHolder& holder);

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  std::filesystem::path socketPath_;
  std::optional<PolicyHolder> heldBy_;
  std::optional<std::string> failure_;
};

}  // namespace vantry
