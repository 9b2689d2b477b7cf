// The extension's one engine: the flow table and the held flows waiting to be resumed,
// under one lock that is held only for table operations, never across a platform call.
// Shared by every provider (flow host threads) and the control channel (its queue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "filter/FilterFlows.hpp"
#include "platform/contentfilter/ContentFilter.hpp"
#include "platform/system/SerialQueue.hpp"
#include "platform/system/Uptime.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class FilterEngine;

// Everything needed to resume one held flow.
struct PendingResume {
  std::shared_ptr<FilterDataProvider> provider;  // paused the flow; performs the resumption
  FilterEngine* engine = nullptr;                // whose table hears of the resumption
  std::shared_ptr<FilterFlow> flow;
  FlowID id{};
  std::uint64_t token = 0;
  std::int64_t bytes = 0;  // the held piece's size, passed on resumption
};

class FilterEngine {
 public:
  static constexpr double releaseDelay = 0.05;  // released holds resume this long after

  struct State {
    FilterFlows flows;
    std::map<std::uint64_t, PendingResume> resumes;  // by hold token
  };

  // `uptime` and `resumeQueue` (the serial queue "com.harrowfen.vantry.filter.resume")
  // must outlive the engine and every task it schedules.
  FilterEngine(const UptimeClock& uptime, SerialQueue& resumeQueue)
      : uptime_(uptime), resumeQueue_(resumeQueue) {}
  FilterEngine(const FilterEngine&) = delete;
  FilterEngine& operator=(const FilterEngine&) = delete;

  // Sets the policy; holds it makes pointless are resumed on the resume queue 0.05 s
  // later. When the policy becomes active after none was (the first active policy, or
  // one after an inactive or stale one), or an active policy follows one with other
  // choices, another front application or other overrides, calls the activation handler on this thread, outside the lock: flows let
  // through until then are judged again. Returns the status.
  FilterStatus apply(const FilterPolicy& policy) EXCLUDES(mutex_);
  // Sets the activation handler; call before any `apply`.
  void setActivationHandler(std::function<void()> handler) { activated_ = std::move(handler); }
  // The status now (forgets old entries).
  FilterStatus status() EXCLUDES(mutex_);

  // Runs `work` on the state under the lock; `work` must not call out of the table.
  template <class Work>
  auto withState(Work&& work) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return work(state_);
  }

  // Schedules the timed resumption of hold `token` on flow `id`, `seconds` from now.
  void scheduleResume(const FlowID& id, std::uint64_t token, double seconds);

  double now() const { return uptime_.now(); }

 private:
  // Resumes each taken hold through its provider, then tells the table.
  void resume(const std::vector<PendingResume>& holds) EXCLUDES(mutex_);

  const UptimeClock& uptime_;
  SerialQueue& resumeQueue_;
  std::function<void()> activated_;  // set before the first apply, then only read
  Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
};

}  // namespace vantry
