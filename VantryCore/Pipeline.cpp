/*
 * Turns sample blocks, network changes, user commands and periodic ticks into snapshots of usage
 * and enforcement. An operation that yields a snapshot takes the mutex, changes its own piece of
 * state and hands over to settle(), which advances the restriction state, prunes, refreshes
 * totals, works out caps, reconciles the engine and builds the rows. That order counts, since the
 * caps need the fresh totals and the engine needs the caps. A sample block does more around
 * settle(): attribution and storing come before it, alerts after it. Store failures are collected
 * as text and reported in the snapshot, so limiting goes on while the store cannot be used.
 */
#include "Pipeline.hpp"

#include <algorithm>

#include "alerts/AlertThresholds.hpp"
#include "enforcement/RuleEngine.hpp"
#include "plans/PlanHistory.hpp"
#include "sampling/AppAttribution.hpp"
#include "sampling/UserScope.hpp"
#include "store/UsageStore.hpp"
#include "support/Saturating.hpp"

namespace vantry {

namespace {

// Shared by capStep(), alerts() and stopsPrograms(), so that all three agree on which actions an
// allowance can hold back.
bool canStopApp(LimitAction action) { return AppRule::canStop(action); }

// Statuses that leave an application's traffic to the usage alerts: nothing is being done
// to it, or what was tried failed.
bool alertsApply(const AppStatus& status) {
  return status.kind == AppStatus::Kind::unlimited || status.kind == AppStatus::Kind::customFailed ||
         status.kind == AppStatus::Kind::customLeaveFailed;
}

// Counts usage still waiting for the store in the totals, so rows and daily caps see it.
void addUnsaved(Totals& totals, const UnsavedUsage& unsaved, Date now, const Calendar& calendar) {
  if (unsaved.empty()) return;
  // Seven times 86400 seconds: a rolling week that ends now, whereas the daily figures start at
  // local midnight.
  constexpr double kWeekSeconds = 604800;
  const Date dayStart = calendar.startOfDay(now);
  // An application the totals do not list yet starts from the zero that into[id] creates, so usage
  // that was never written still shows up.
  const auto add = [](std::map<std::string, std::uint64_t>& into, const std::map<std::string, std::uint64_t>& kept) {
    for (const auto& [id, bytes] : kept) into[id] = saturatingAdd(into[id], bytes);
  };
  add(totals.today, unsaved.totals(dayStart, TrafficScope::all));
  add(totals.week, unsaved.totals(now - kWeekSeconds, TrafficScope::all));
  // Daily caps and alerts are measured against the restricted share, so it needs the waiting usage
  // as much as the overall totals do.
  add(totals.todayRestricted, unsaved.totals(dayStart, TrafficScope::restrictedOnly));
  add(totals.weekRestricted, unsaved.totals(now - kWeekSeconds, TrafficScope::restrictedOnly));
}

}  // namespace

// Initialisation follows the order of declaration in the class: config_ must come before state_,
// which is built from its hotspot trigger, and clock_ before lastBlockAt_. The parameter config is
// empty once moved, so the body reads config_. An empty calendar source is replaced by
// Calendar::current.
Pipeline::Pipeline(std::shared_ptr<AppAttribution> attribution, std::shared_ptr<UsageStore> store,
                   std::shared_ptr<RuleEngine> engine, Config config,
                   std::shared_ptr<const Clock> clock, NameResolver nameResolver,
                   std::optional<std::string> ownAppID, CalendarSource calendar)
    : attribution_(std::move(attribution)),
      store_(std::move(store)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      nameResolver_(std::move(nameResolver)),
      ownAppID_(std::move(ownAppID)),
      calendar_(calendar ? std::move(calendar) : CalendarSource(&Calendar::current)),
      config_(std::move(config)),
      state_(config_.hotspotTrigger),
      lastBlockAt_(clock_->now()) {
  state_.setNetworkMarks(config_.networkMarks);
  refreshInForce();
}

// The names come from the condition state_ last received, so this has to run after state_.update()
// and after config_ is replaced. Before a network has been reported the list of names is empty.
void Pipeline::refreshInForce() {
  const auto latest = state_.latest();
  inForce_ = config_.forNetwork(latest ? latest->identity.names() : std::vector<std::string>{});
}

PipelineSnapshot Pipeline::handle(const std::vector<ProcessSample>& samples) { return handle(samples, {}); }

// The block is stored, or kept in unsaved_, before settle() runs, so the totals, caps and rows of
// the returned snapshot already include it.
PipelineSnapshot Pipeline::handle(const std::vector<ProcessSample>& samples, const std::function<void()>& stored) {
  MutexLock lock(mutex_);
  const Date now = clock_->now();

  std::map<std::string, AppKey> keys;
  std::map<std::string, std::uint64_t> in, out, total;
  std::vector<AppKey> sampleKeys;  // the key of each sample, in sample order
  sampleKeys.reserve(samples.size());
  for (const auto& sample : samples) {
    AppKey key = attribution_->appKey(sample.pid, sample.name, sample.cgroup);
    sampleKeys.push_back(key);
    // A copy, because key is moved into the map on the next line while the sums below still need
    // the id.
    const std::string id = key.id;
    // Several processes can share one application; the key of the last sample, and with it the
    // display name, stands for all of them.
    keys.insert_or_assign(id, std::move(key));
    // Per-application sums are plain 64-bit sums; only the block's sampleBytes saturates.
    in[id] += sample.bytesIn;
    out[id] += sample.bytesOut;
    total[id] += sample.bytesIn + sample.bytesOut;
  }

  std::vector<UsageDelta> deltas;
  for (const auto& [id, key] : keys) {
    // An idle application gets no delta and so no entry in sampleByApp, but its zero stays in
    // total and reaches rates_ and alerts().
    if (total[id] == 0) continue;
    deltas.push_back(UsageDelta{key, in[id], out[id]});
  }

  // The flag comes from the state as the previous operation left it: this block's traffic
  // happened before anything this call evaluates.
  const bool restricted = state_.isEnforcing() && !stopped_;
  std::vector<std::string> errors;
  try {
    // Older kept usage first, so a store that works again is brought up to date before
    // this block; either call failing leaves this block unwritten.
    unsaved_.writeTo(*store_);
    store_->add(deltas, now, restricted);
    recordingError_.reset();
    // Said at once: whoever relies on it (the usage tool's next run) must not find the
    // usage stored and the block unacknowledged for longer than it takes.
    if (stored) stored();
  } catch (const UsageStoreError& error) {
    // Reached whether the older usage or this block was refused. Either way the block is kept with
    // its own time and restricted flag, so a later write does not count it as traffic of that
    // later moment.
    unsaved_.keep(deltas, now, restricted);
    errors.push_back(error.what());
    recordingError_ = error.what();
  }
  recordDestinations(samples, sampleKeys, now, restricted, errors);

  rates_.record(total, now);
  // Zero for the first block and when the clock was set back, so the alert tracker is not given a
  // negative gap: a block at 100 after one at 98 gives 2, after one at 103 it gives 0.
  const double sampleGap = lastSampleAt_ ? std::max(0.0, now - *lastSampleAt_) : 0.0;
  lastSampleAt_ = now;
  // Set before settle(), which measures the stall from it; a block that ends a long pause would
  // otherwise be reported as stalled itself.
  lastBlockAt_ = now;

  PipelineSnapshot snapshot = settle(now, std::move(errors), true);
  std::uint64_t sampleBytes = 0;
  for (const auto& [id, bytes] : total) sampleBytes = saturatingAdd(sampleBytes, bytes);
  snapshot.sampleBytes = sampleBytes;
  for (const auto& delta : deltas) {
    snapshot.sampleByApp.push_back({delta.app.id, delta.app.displayName, delta.bytesIn, delta.bytesOut});
  }
  snapshot.sampleRestricted = restricted;
  // This looks at the state after settle(), while restricted describes the one before. The block
  // on which limiting begins is therefore checked for alerts although its own traffic was stored
  // as unrestricted.
  if (snapshot.enforcing) snapshot.alerts = alerts(total, now, sampleGap);
  return snapshot;
}

PipelineSnapshot Pipeline::handle(const NetworkCondition& condition) {
  MutexLock lock(mutex_);
  const Date now = clock_->now();
  state_.update(condition, now);
  refreshInForce();
  return settle(now, {}, true);
}

PipelineSnapshot Pipeline::tick() {
  MutexLock lock(mutex_);
  const Date now = clock_->now();
  // Not forced, so recent totals of the same local day are reused and frequent ticks do not each
  // query the store.
  return settle(now, {}, false);
}

PipelineSnapshot Pipeline::setConfig(Config config) {
  MutexLock lock(mutex_);
  config_ = std::move(config);
  destinations_.reset();  // made again with the configuration's bound
  state_.setHotspotTrigger(config_.hotspotTrigger);
  state_.setNetworkMarks(config_.networkMarks);
  // The rules in force drive settle(), so they have to be rebuilt from the new configuration
  // before it is called.
  refreshInForce();
  const Date now = clock_->now();
  return settle(now, {}, true);
}

PipelineSnapshot Pipeline::allow(const std::string& appID) {
  MutexLock lock(mutex_);
  // The engine hears of the choice before settle(), so the reconcile within the same call already
  // takes it into account.
  engine_->allow(appID);
  const Date now = clock_->now();
  return settle(now, {}, true);
}

PipelineSnapshot Pipeline::revokeAllow(const std::string& appID) {
  MutexLock lock(mutex_);
  engine_->revokeAllow(appID);
  const Date now = clock_->now();
  return settle(now, {}, true);
}

PipelineSnapshot Pipeline::setManual(bool on) {
  MutexLock lock(mutex_);
  const Date now = clock_->now();
  if (on) {
    state_.manualOn(now);
  } else {
    state_.manualOff(now);
  }
  return settle(now, {}, true);
}

PipelineSnapshot Pipeline::setPlanLimit(std::optional<PlanLimit> limit) {
  MutexLock lock(mutex_);
  state_.setPlanLimit(std::move(limit));
  const Date now = clock_->now();
  return settle(now, {}, true);
}

// The cycle figures live beside the totals and are read directly by capStep(); the store's totals
// do not depend on them, so no recomputation is forced.
PipelineSnapshot Pipeline::setCycleUsage(std::optional<CycleAppUsage> usage) {
  MutexLock lock(mutex_);
  cycleUsage_ = std::move(usage);
  const Date now = clock_->now();
  return settle(now, {}, false);
}

// Takes effect with the next block's alerts, the one place that reads it, so there is nothing to
// settle here.
void Pipeline::setFrontmost(std::optional<std::string> appID) {
  MutexLock lock(mutex_);
  frontmostAppID_ = std::move(appID);
}

PipelineSnapshot Pipeline::recoverCustomSteps() {
  MutexLock lock(mutex_);
  engine_->recoverCustomLeftovers();
  const Date now = clock_->now();
  return settle(now, {}, true);
}

PipelineSnapshot Pipeline::shutdown() {
  MutexLock lock(mutex_);
  // Set before settle(), which then computes enforcing as false whatever the restriction state
  // says. Nothing sets it back.
  stopped_ = true;
  const Date now = clock_->now();
  return settle(now, {}, true);
}

void Pipeline::waitForSteps() {
  // Steps report back to the engine, never to the pipeline, so other operations may run
  // while this waits.
  engine_->waitForSteps();
}

bool Pipeline::stepsPending() const { return engine_->stepsPending(); }

Config Pipeline::config() const {
  MutexLock lock(mutex_);
  return config_;
}

Config Pipeline::configInForce() const {
  MutexLock lock(mutex_);
  return inForce_;
}

// The state is ticked before enforcement is read, and the engine's statuses are fetched after
// reconcile() so that the rows show its outcome. Errors passed in stay ahead of those added here;
// since storeError takes the first, a failed usage write outranks a later pruning or totals
// failure.
PipelineSnapshot Pipeline::settle(Date now, std::vector<std::string> errors, bool forceTotals) {
  state_.tick(now);
  const bool enforcing = state_.isEnforcing() && !stopped_;
  // Absent while not enforcing, so the two comparisons below notice the end of a session as well
  // as the start of one.
  const std::optional<std::int64_t> current = enforcing ? state_.sessionID() : std::nullopt;

  // Alert history and cap notices belong to one session. Going from session 5 to none, or from
  // none to 6, clears both.
  if (alertSession_ != current) {
    alertTracker_.resetSession();
    alertSession_ = current;
  }
  if (capNoticeSession_ != current) {
    capNoticed_.clear();
    capNoticeSession_ = current;
  }

  prune(now, errors);
  refreshTotals(now, forceTotals, errors);

  auto running = attribution_->runningApps();
  // A copy, because the removal below and capStep() change rules that must stay intact in
  // inForce_, from which the rows are built.
  Config engineConfig = inForce_;
  auto engineRunning = running.pidsByApp;
  // Taking the own application out of both the rules and the running list leaves the engine
  // nothing to act on; the rows still receive the full list.
  if (ownAppID_) {
    engineConfig.rules.erase(*ownAppID_);
    engineRunning.erase(*ownAppID_);
  }

  CapResult caps = capStep(engineConfig, enforcing);
  // These applications were capped at the last step and no longer are. Their quits are forgotten
  // before reconcile(), so that it does not work from the old ones.
  for (const auto& id : caps.forget) engine_->forgetQuit(id);

  std::vector<EngineEvent> events;
  // Without a process list there is nothing to reconcile; after shutdown the engine must
  // still hear that limiting ended. A list with none of this user's applications in it
  // is reconciled: the engine must hear that a session began, or an allow made before
  // any application runs would be dropped.
  if (running.listed || stopped_) {
    events = engine_->reconcile(enforcing, current, engineConfig, engineRunning,
                                running.rootOwned, now);
  }
  const auto statuses = engine_->statuses();

  // Rates of a stalled sampler would describe traffic long past, so the rows get none. The
  // comparison is strict: a last block exactly 20 seconds old still counts as live.
  const bool stalled = now - lastBlockAt_ > kStallSeconds;
  const std::map<std::string, double> rates = stalled ? std::map<std::string, double>{}
                                                      : rates_.bytesPerSecond();
  RowInputs inputs{lastTotals_, inForce_, statuses, rates, running.pidsByApp, ownAppID_,
                   [this](const std::string& id) {
                     mutex_.assertHeld();  // buildRows calls it before this operation returns
                     return resolveName(id);
                   }};
  std::vector<AppRow> rows = buildRows(inputs);

  auto notices = Presentation::capNotices(caps.reached, rows, ownAppID_, caps.reachedCycle,
                                          cycleUsage_ ? cycleUsage_->planName : std::string());
  // Grows over the session, so the snapshot's capNoticed holds earlier notices as well as the ones
  // just made.
  for (const auto& notice : notices) capNoticed_.insert(notice.appID);

  PipelineSnapshot snapshot;
  snapshot.enforcing = enforcing;
  snapshot.reason = enforcing ? state_.reason() : std::nullopt;
  // Filled in only when the plan limit is the reason given; a limit that is present while another
  // reason is reported is left out.
  if (snapshot.reason == RestrictionReason::planLimit) snapshot.planLimit = state_.planLimit();
  snapshot.sessionID = current;
  snapshot.rows = std::move(rows);
  snapshot.events = std::move(events);
  if (!errors.empty()) snapshot.storeError = errors.front();
  if (!unsaved_.empty()) {
    snapshot.recordingError = recordingError_;
    snapshot.unsavedBytes = unsaved_.bytes();
  }
  snapshot.samplingStalled = stalled;
  snapshot.cappedApps = std::move(caps.capped);
  snapshot.capReached = std::move(caps.reached);
  snapshot.capNotices = std::move(notices);
  snapshot.capNoticed = capNoticed_;
  return snapshot;
}

std::vector<std::pair<std::string, std::uint64_t>> Pipeline::busiestDestinationsToday(const std::string& appID,
                                                                                    std::size_t count) {
  MutexLock lock(mutex_);
  if (!config_.recordDestinations) return {};
  const Date now = clock_->now();
  const Date midnight = calendar_().startOfDay(now);
  try {
    if (destinations_) return destinations_->busiest(midnight, now + 1, appID, count);
    // With no history open, for example right after setConfig(), a temporary one over the same
    // store answers, so what earlier blocks wrote remains available.
    return DestinationHistory(*store_).busiest(midnight, now + 1, appID, count);
  } catch (const UsageStoreError&) {
    return {};
  }
}

void Pipeline::recordDestinations(const std::vector<ProcessSample>& samples, const std::vector<AppKey>& keys,
                                  Date now, bool restricted, std::vector<std::string>& errors) {
  try {
    if (!config_.recordDestinations) {
      // The flag is set only after clearing went through, so a store failure is tried again with
      // the next block. It starts out false, which means that the first block of a run with
      // recording off also removes what an earlier run left.
      if (destinationsCleared_) return;
      if (destinations_) destinations_->clear();
      destinations_.reset();
      DestinationHistory(*store_).clear();
      destinationsCleared_ = true;
      return;
    }
    destinationsCleared_ = false;
    // At most 10,000 per hour: a setting of 200 stays 200, one of 50,000 becomes 10,000. The
    // figure is fixed when the history is made, so a new setting needs the reset in setConfig().
    const auto perHour = static_cast<std::size_t>(std::min<std::uint64_t>(config_.destinationsPerHour, 10'000));
    if (!destinations_) destinations_.emplace(*store_, perHour);
    // Keyed by application and host, so traffic of several processes of one application to the
    // same host becomes one delta.
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> sums;
    for (std::size_t n = 0; n < samples.size(); ++n) {
      for (const DestinationBytes& destination : samples[n].destinations) {
        if (destination.bytesIn == 0 && destination.bytesOut == 0) continue;
        // keys runs parallel to samples, entry n belonging to sample n; handle() fills it in
        // sample order.
        auto& sum = sums[{keys[n].id, destination.host()}];
        sum.first = saturatingAdd(sum.first, destination.bytesIn);
        sum.second = saturatingAdd(sum.second, destination.bytesOut);
      }
    }
    std::vector<DestinationDelta> deltas;
    deltas.reserve(sums.size());
    for (const auto& [key, bytes] : sums) deltas.push_back({key.first, key.second, bytes.first, bytes.second});
    destinations_->add(deltas, now, restricted);
  } catch (const UsageStoreError& error) {
    // The hourly usage stands on its own; a destination block that cannot be written is
    // dropped, and said.
    errors.push_back(error.what());
  }
}

void Pipeline::prune(Date now, std::vector<std::string>& errors) {
  // Empty at the start of a run, so the first operation prunes whatever its kind.
  if (lastPrune_ && now - *lastPrune_ < kPruneInterval) return;
  try {
    store_->prune(now - kUsageRetention);
    if (destinations_) {
      destinations_->prune(now - kUsageRetention);
    } else {
      DestinationHistory(*store_).prune(now - kUsageRetention);
    }
    PlanHistory(*store_).prunePlanHistory(now - kPlanHistoryRetention, calendar_());
    // Reached only when all three prunes went through; if one fails, the whole set is repeated.
    lastPrune_ = now;
  } catch (const UsageStoreError& error) {
    // lastPrune stays, so the next operation tries again.
    errors.push_back(error.what());
  }
}

void Pipeline::refreshTotals(Date now, bool force, std::vector<std::string>& errors) {
  const Calendar calendar = calendar_();
  // Age alone is not enough. Totals taken at 23:59:40 are only 30 seconds old at 00:00:10, yet
  // their daily figures belong to yesterday. Totals from the future, after the clock was set back,
  // do not count as fresh either.
  const bool fresh = !force && totalsAt_ && now >= *totalsAt_ && now - *totalsAt_ < kTotalsMaxAge &&
                     !totalsFailed_ &&
                     calendar.startOfDay(*totalsAt_) == calendar.startOfDay(now);
  if (fresh) return;
  try {
    lastTotals_ = Totals::compute(*store_, now, calendar);
    addUnsaved(lastTotals_, unsaved_, now, calendar);
    totalsAt_ = now;
    totalsFailed_ = false;
    haveTotals_ = true;
  } catch (const UsageStoreError& error) {
    // The old totals stay in use; the failure forces a new attempt next time.
    errors.push_back(error.what());
    totalsFailed_ = true;
  }
}

bool Pipeline::stopsPrograms() const {
  MutexLock lock(mutex_);
  if (stopped_ || !state_.isEnforcing()) return false;
  // Allowances are not considered: a rule counts here even while its application is still below
  // its cap.
  return std::any_of(inForce_.rules.begin(), inForce_.rules.end(),
                     [](const auto& entry) { return canStopApp(entry.second.action); });
}

// Rewrites engineConfig so that a rule with an allowance keeps its action only once the allowance
// is used up. Two memories span the calls: capBelow_ finds the moment of crossing while enforcing,
// and cappedLast_ finds applications that dropped back below.
Pipeline::CapResult Pipeline::capStep(Config& engineConfig, bool enforcing) {
  CapResult result;
  std::set<std::string> seen;
  for (auto& [id, rule] : engineConfig.rules) {
    if (!canStopApp(rule.action) || (!rule.dailyCapBytes && !rule.cycleCapBytes)) continue;
    seen.insert(id);
    const LimitAction configured = rule.action;
    auto used = lastTotals_.todayRestricted.find(id);
    // Reaching the cap exactly is enough: with a cap of 100, usage of 99 runs on and 100 is
    // capped. An application without an entry has used 0, so a cap of 0 is reached from the start.
    const bool dailyCapped =
        rule.dailyCapBytes && (used == lastTotals_.todayRestricted.end() ? 0 : used->second) >= *rule.dailyCapBytes;
    // A per-cycle allowance counts only on its plan's network; off it nothing is counted
    // against it, so it is never reached there.
    bool cycleCapped = false;
    if (rule.cycleCapBytes && cycleUsage_) {
      const auto inCycle = cycleUsage_->bytesByApp.find(id);
      cycleCapped = (inCycle == cycleUsage_->bytesByApp.end() ? 0 : inCycle->second) >= *rule.cycleCapBytes;
    }
    const bool capped = dailyCapped || cycleCapped;
    if (capped) {
      result.capped.insert(id);
    } else {
      // Below its allowance the application runs unlimited as far as the engine knows;
      // the rows keep showing the configured action.
      rule.action = LimitAction::none;
    }
    // Before the first successful totals everything looks unused. An application already over its
    // cap would be noted as below it and then seem to cross it at the next refresh.
    if (haveTotals_) {
      if (enforcing) {
        auto below = capBelow_.find(id);
        // A crossing needs an earlier look that found the application below. With a cap of 100,
        // looks at 90 and then 120 report it once; a first look at 120 caps it without reporting.
        if (below != capBelow_.end() && below->second && capped) {
          result.reached.push_back(id);
          // When both allowances are used up, the daily one is named.
          if (cycleCapped && !dailyCapped) result.reachedCycle.insert(id);
        }
        // Updated only while enforcing, so a cap crossed between two sessions is still reported
        // when limiting resumes.
        capBelow_[id] = !capped;
      }
      // Happens, for instance, when midnight restarts the daily total or the cap is raised.
      if (!capped && cappedLast_.contains(id) && configured == LimitAction::quit) {
        result.forget.push_back(id);
      }
    }
  }
  if (haveTotals_) cappedLast_ = result.capped;
  // A rule that disappeared or lost its allowance is forgotten, so if it returns its first look
  // counts as new.
  std::erase_if(capBelow_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return result;
}

// Called after settle(), so the statuses and lastTotals_ it reads already take in this block.
// Applications with zero bytes in the block pass through the same checks and are recorded too.
std::vector<UsageAlert> Pipeline::alerts(const std::map<std::string, std::uint64_t>& totalByApp,
                                         Date now, double sampleGap) {
  std::vector<UsageAlert> found;
  const auto statuses = engine_->statuses();
  const AlertThresholds thresholds(inForce_);
  const Calendar calendar = calendar_();
  const auto& ignored = config_.ignoredAlertApps;
  for (const auto& [id, bytes] : totalByApp) {
    if (std::find(ignored.begin(), ignored.end(), id) != ignored.end()) continue;
    if (ownAppID_ && *ownAppID_ == id) continue;
    // Another user's traffic is that user's affair, not an alert of ours.
    if (UserScope::otherUserOf(id)) continue;
    // An application with an allowance is stopped at its cap instead of being warned about.
    if (auto rule = inForce_.rules.find(id);
        rule != inForce_.rules.end() && canStopApp(rule->second.action) &&
        (rule->second.dailyCapBytes || rule->second.cycleCapBytes)) {
      continue;
    }
    // An application without a status is treated like an unlimited one and goes on to the tracker.
    if (auto status = statuses.find(id); status != statuses.end() && !alertsApply(status->second)) continue;
    auto today = lastTotals_.todayRestricted.find(id);
    const std::uint64_t todayBytes = today == lastTotals_.todayRestricted.end() ? 0 : today->second;
    const bool frontmost = frontmostAppID_ && *frontmostAppID_ == id;
    if (auto alert = alertTracker_.record(id, bytes, todayBytes, now, sampleGap, frontmost,
                                          thresholds, calendar)) {
      found.push_back(std::move(*alert));
    }
  }
  return found;
}

// A missing name is remembered too, so the resolver is asked at most once per application in the
// life of the pipeline, and a name it learns later is not picked up.
std::optional<std::string> Pipeline::resolveName(const std::string& appID) {
  if (auto known = resolvedNames_.find(appID); known != resolvedNames_.end()) return known->second;
  std::optional<std::string> name;
  if (nameResolver_) name = nameResolver_(appID);
  resolvedNames_.emplace(appID, name);
  return name;
}

}  // namespace vantry
