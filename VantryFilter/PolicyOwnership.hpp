// Which companion the filter obeys. The first peer whose push is accepted holds the
// filter until its last accepted policy goes stale or its process ends; meanwhile a push
// from any other process is refused and answered with the holder. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filter/PolicyHolder.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class PolicyOwnership {
 public:
  // When a process started (any monotonic token), absent once it is gone; tells a holder
  // that ended from a new process that was given its pid.
  using ProcessStart = std::function<std::optional<std::uint64_t>(std::int32_t pid)>;

  // `staleAfter` seconds after its last accepted push a holder lets go.
  PolicyOwnership(double staleAfter, ProcessStart processStart);

  // Accepts the push of `peer` at uptime `now` and makes it the holder when nobody holds
  // the filter, `peer` does, or the holder's policy is stale or its process ended;
  // answers absent then. Otherwise answers the holder and changes nothing.
  std::optional<PolicyHolder> claim(const PolicyHolder& peer, double now) EXCLUDES(mutex_);

  // The holder now, if any (without asking whether its process still runs).
  std::optional<PolicyHolder> holder() const EXCLUDES(mutex_);

 private:
  struct Held {
    PolicyHolder peer;
    std::optional<std::uint64_t> started;
    double lastPush = 0;
  };

  const double staleAfter_;
  const ProcessStart processStart_;
  mutable Mutex mutex_;
  std::optional<Held> held_ GUARDED_BY(mutex_);
};

}  // namespace vantry
