// The measuring heart of the library: every sample block, network change, tick, user
// command and configuration change runs through attribution, the usage store, rates, the
// restriction state, daily caps, the rule engine and usage alerts, and comes back as a
// snapshot. A serialized object: each operation holds one mutex for its whole run (the
// rule engine is called while it is held); any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/AlertTracker.hpp"
#include "config/Config.hpp"
#include "plans/CycleAppUsage.hpp"
#include "restriction/NetworkCondition.hpp"
#include "restriction/PipelineSnapshot.hpp"
#include "restriction/RateTracker.hpp"
#include "restriction/RestrictionState.hpp"
#include "restriction/Totals.hpp"
#include "sampling/ProcessSample.hpp"
#include "store/DestinationHistory.hpp"
#include "store/UnsavedUsage.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class AppAttribution;
class UsageStore;
class RuleEngine;

class Pipeline {
 public:
  using Totals = vantry::Totals;
  // Names applications that the store does not know; absent when it cannot either.
  using NameResolver = std::function<std::optional<std::string>(const std::string& appID)>;
  // The calendar that defines days (local midnight); asked at each use, so a change of
  // the machine's time zone takes effect.
  using CalendarSource = std::function<Calendar()>;

  // Sampling counts as stalled after this long without a block.
  static constexpr double kStallSeconds = 20;
  // Totals are recomputed at least this often.
  static constexpr double kTotalsMaxAge = 60;
  // Pruning runs at most this often.
  static constexpr double kPruneInterval = 86400;
  static constexpr double kUsageRetention = 7776000;         // 90 days
  static constexpr double kPlanHistoryRetention = 34560000;  // 400 days

  // `lastBlockAt` starts at the clock's time now, so a pipeline that never gets a sample
  // block reports stalled sampling after 20 seconds.
  Pipeline(std::shared_ptr<AppAttribution> attribution, std::shared_ptr<UsageStore> store,
           std::shared_ptr<RuleEngine> engine, Config config,
           std::shared_ptr<const Clock> clock, NameResolver nameResolver = {},
           std::optional<std::string> ownAppID = std::nullopt,
           CalendarSource calendar = &Calendar::current);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Records one block of per-process deltas (restricted when the session left by the
  // previous operation is enforcing), then settles; fills `sampleBytes` and, while
  // enforcing, `alerts`. Deltas the store refuses are kept and written, in their own
  // hours, by the first later block the store takes; until then they count in the totals
  // and every snapshot reports them (`recordingError`, `unsavedBytes`).
  PipelineSnapshot handle(const std::vector<ProcessSample>& samples) EXCLUDES(mutex_);
  // As above; `stored` runs (under the pipeline's lock) as soon as the block's usage and
  // all usage kept from earlier failures is in the store, and never while any of it waits.
  PipelineSnapshot handle(const std::vector<ProcessSample>& samples, const std::function<void()>& stored)
      EXCLUDES(mutex_);
  PipelineSnapshot handle(const NetworkCondition& condition) EXCLUDES(mutex_);
  // The periodic evaluation: lets the grace period run out and refreshes totals when due.
  PipelineSnapshot tick() EXCLUDES(mutex_);
  PipelineSnapshot setConfig(Config config) EXCLUDES(mutex_);
  // Lets one application run freely for the rest of the session, or takes that back.
  PipelineSnapshot allow(const std::string& appID) EXCLUDES(mutex_);
  PipelineSnapshot revokeAllow(const std::string& appID) EXCLUDES(mutex_);
  // The user's limiting switch.
  PipelineSnapshot setManual(bool on) EXCLUDES(mutex_);
  // The current network's plan limit, as the plan tracker last found it (absent when no
  // plan limits); the network counts as limited while one is present.
  PipelineSnapshot setPlanLimit(std::optional<PlanLimit> limit) EXCLUDES(mutex_);
  // Each application's bytes in the current plan's cycle (absent off every plan), against
  // which the rules' per-cycle allowances are held.
  PipelineSnapshot setCycleUsage(std::optional<CycleAppUsage> usage) EXCLUDES(mutex_);
  // Records the application in front, as last reported.
  void setFrontmost(std::optional<std::string> appID) EXCLUDES(mutex_);
  // After a restart: runs the leave steps of custom actions a previous run left entered.
  PipelineSnapshot recoverCustomSteps() EXCLUDES(mutex_);
  // Stops limiting for good: the engine is told once more, not enforcing, and every later
  // operation records unrestricted traffic and never enforces.
  PipelineSnapshot shutdown() EXCLUDES(mutex_);
  // Returns once the engine has no custom step running. Does not hold the pipeline's
  // mutex while it waits.
  void waitForSteps() EXCLUDES(mutex_);
  // True while the engine has a custom step queued or running.
  bool stepsPending() const EXCLUDES(mutex_);

  // The current configuration.
  Config config() const EXCLUDES(mutex_);
  // One application's `count` busiest destinations since the local midnight of the
  // clock's day, most bytes first ("" stands for the rest); empty while recording is off
  // or when the store cannot say.
  std::vector<std::pair<std::string, std::uint64_t>> busiestDestinationsToday(const std::string& appID,
                                                                              std::size_t count) EXCLUDES(mutex_);
  // The configuration as it applies on the current network: its network rules laid over
  // the general ones.
  Config configInForce() const EXCLUDES(mutex_);
  // True while limits are on and a rule in force stops an application's processes
  // (quits, pauses or runs steps for it): a program that starts must then be judged at
  // once rather than at the next tick.
  bool stopsPrograms() const EXCLUDES(mutex_);

 private:
  struct CapResult {
    std::set<std::string> capped;
    std::vector<std::string> reached;
    std::set<std::string> reachedCycle;  // of `reached`, those whose per-cycle allowance it was
    std::vector<std::string> forget;
  };

  PipelineSnapshot settle(Date now, std::vector<std::string> storeErrors, bool forceTotals) REQUIRES(mutex_);
  void prune(Date now, std::vector<std::string>& errors) REQUIRES(mutex_);
  void refreshTotals(Date now, bool force, std::vector<std::string>& errors) REQUIRES(mutex_);
  CapResult capStep(Config& engineConfig, bool enforcing) REQUIRES(mutex_);
  std::vector<UsageAlert> alerts(const std::map<std::string, std::uint64_t>& totalByApp,
                                 Date now, double sampleGap) REQUIRES(mutex_);
  std::optional<std::string> resolveName(const std::string& appID) REQUIRES(mutex_);
  // Recomputes inForce_ after a change of the configuration or of the network.
  void refreshInForce() REQUIRES(mutex_);
  // Records the block's bytes by application and destination while the configuration
  // asks for it, and removes what was kept once it no longer does.
  void recordDestinations(const std::vector<ProcessSample>& samples, const std::vector<AppKey>& keys, Date now,
                          bool restricted, std::vector<std::string>& errors) REQUIRES(mutex_);

  const std::shared_ptr<AppAttribution> attribution_;
  const std::shared_ptr<UsageStore> store_;
  const std::shared_ptr<RuleEngine> engine_;
  const std::shared_ptr<const Clock> clock_;
  const NameResolver nameResolver_;
  const std::optional<std::string> ownAppID_;
  const CalendarSource calendar_;

  mutable Mutex mutex_;  // guards everything below and serialises the operations
  std::map<std::string, std::optional<std::string>> resolvedNames_ GUARDED_BY(mutex_);
  Config config_ GUARDED_BY(mutex_);
  Config inForce_ GUARDED_BY(mutex_);  // config_ with the current network's rules in place
  RestrictionState state_ GUARDED_BY(mutex_);
  RateTracker rates_ GUARDED_BY(mutex_);
  AlertTracker alertTracker_ GUARDED_BY(mutex_);
  std::optional<std::int64_t> alertSession_ GUARDED_BY(mutex_);
  std::optional<std::string> frontmostAppID_ GUARDED_BY(mutex_);
  std::optional<Date> lastSampleAt_ GUARDED_BY(mutex_);
  Date lastBlockAt_ GUARDED_BY(mutex_);
  std::optional<Date> lastPrune_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  Totals lastTotals_ GUARDED_BY(mutex_);
  std::optional<Date> totalsAt_ GUARDED_BY(mutex_);
  std::map<std::string, bool> capBelow_ GUARDED_BY(mutex_);
  std::optional<CycleAppUsage> cycleUsage_ GUARDED_BY(mutex_);
  bool haveTotals_ GUARDED_BY(mutex_) = false;
  std::set<std::string> cappedLast_ GUARDED_BY(mutex_);
  bool totalsFailed_ GUARDED_BY(mutex_) = false;
  std::set<std::string> capNoticed_ GUARDED_BY(mutex_);
  std::optional<std::int64_t> capNoticeSession_ GUARDED_BY(mutex_);
  UnsavedUsage unsaved_ GUARDED_BY(mutex_);                       // deltas the store has not taken yet
  std::optional<std::string> recordingError_ GUARDED_BY(mutex_);  // the last failure while unsaved_ is not empty
  std::optional<DestinationHistory> destinations_ GUARDED_BY(mutex_);  // made at its first use
  bool destinationsCleared_ GUARDED_BY(mutex_) = false;  // since recording was last turned off
};

}  // namespace vantry
