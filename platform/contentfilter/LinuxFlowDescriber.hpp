// Works out a new flow's facts and identity from its origin, the process the host found
// holding its socket: system services (by the shared rule of sampling/SystemService.hpp)
// are never slowed, while login session processes, root ones included, are applications;
// app ids are the companion's attribution of the same process. What the attribution gives
// is kept per pid for as long as the origin's generation stays the same. Any thread; the
// kept ids have their own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/contentfilter/FlowDescribing.hpp"
#include "sampling/AppAttribution.hpp"
#include "sampling/ProcessInfoSource.hpp"
#include "sampling/UserScope.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class LinuxFlowDescriber final : public FlowDescribing {
 public:
  static constexpr std::size_t cacheLimit = 1024;  // a cache this full is emptied first

  // Whether the flows of the process the describer runs in are judged. The filter's own
  // are not; a host run inside a test process judges that process's flows like any other.
  enum class OwnFlows { exempt, judged };

  // `processes` serves the attribution. With `users` (the scope of the companion's user),
  // another login user's flows are that user's application, "user:<uid>", as the
  // companion counts them.
  explicit LinuxFlowDescriber(std::shared_ptr<const ProcessInfoSource> processes,
                              std::optional<UserScope> users = std::nullopt, OwnFlows own = OwnFlows::exempt);

  // The identity carries the executable path and the app id the companion's attribution
  // gives. A flow without an origin or executable has no app; a flow of another login
  // user has no identity: no path override of the policy reaches it.
  FlowDescription describeFlow(const FilterFlow& flow, const AppIDsByPath& idsByPath) override;

  // How many times a process was attributed afresh; for tests and measurements.
  std::uint64_t attributions() const EXCLUDES(mutex_);

 private:
  struct Attributed {
    std::uint64_t generation = 0;
    std::string appID;
  };

  std::string appIDOf(const FlowOrigin& origin) EXCLUDES(mutex_);

  AppAttribution attribution_;
  const std::int32_t exemptPid_;  // 0 when none
  mutable Mutex mutex_;
  std::unordered_map<std::int32_t, Attributed> attributed_ GUARDED_BY(mutex_);
  std::uint64_t attributions_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vantry
