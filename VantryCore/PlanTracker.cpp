/*
 * Finds the data plan the current network belongs to, adds traffic to it by day of its cycle and
 * raises alerts at its thresholds. Traffic arrives in two ways: recordBytes() adds what was
 * measured on this machine, while refreshPass() asks the satellite dish for its counters and
 * commits them through commitDishHistory(). Operations that return a snapshot end in
 * makeSnapshot(), which computes usage anew from the stored history. The mutex is released during
 * dish reads, so generation_ is compared before and after, and an answer is dropped when the
 * network changed in between.
 */
#include "PlanTracker.hpp"

#include <set>

#include "dish/DishAccumulator.hpp"
#include "plans/PlanAlerts.hpp"
#include "plans/PlanDay.hpp"
#include "plans/PlanLimit.hpp"
#include "support/Saturating.hpp"

namespace vantry {

namespace {

// What a dish read gave: a value, a failure's description, or nothing when cancelled.
template <typename Value>
struct DishAnswer {
  // After readUnlocked() exactly one of the three is set, so callers may use value once cancelled
  // and failure are ruled out.
  std::optional<Value> value;
  std::optional<std::string> failure;
  // Kept apart from failure, so that a cancelled read does not count against the dish.
  bool cancelled = false;
};

// Runs a dish read with the tracker's lock released, so that other operations proceed
// while the dish answers (or times out); the lock is held again on return.
template <typename Value, typename Read>
DishAnswer<Value> readUnlocked(Mutex& mutex, Read&& read) REQUIRES(mutex) {
  DishAnswer<Value> answer;
  // From here until return members may change under other operations. Callers have to compare
  // generation_ and look up plans again instead of relying on what they read before.
  MutexUnlock unlocked(mutex);
  // Whatever the read throws becomes part of the answer, so callers deal with dish trouble as data
  // and need no handlers of their own.
  try {
    answer.value = read();
  } catch (const DishCancelled&) {
    answer.cancelled = true;
  } catch (const DishError& error) {
    answer.failure = error.description();
  } catch (const std::exception& error) {
    answer.failure = error.what();
  } catch (...) {
    answer.failure = "unknown dish failure";
  }
  return answer;
}

// A satellite dish's own network is never an expensive (cellular or hotspot) path.
bool dishReachable(const std::optional<NetworkCondition>& condition) {
  // Before a condition has been reported the dish counts as reachable, so a read is tried rather
  // than skipped.
  return !condition || (condition->connected && !condition->expensive);
}

// The day keys of a dish read, limited to the cycle as clampedDayKey limits today's.
std::map<std::string, std::uint64_t> clampToCycle(const std::map<std::string, std::uint64_t>& bytesByDay,
                                                  const CycleState& state) {
  // One second before the end of the cycle lies on its last day. The maximum with the first day's
  // key keeps the result from falling before the cycle.
  const std::string lastDay = std::max(state.key, PlanDay::key(state.cycle.end - 1, state.calendar));
  std::map<std::string, std::uint64_t> clamped;
  for (const auto& [day, bytes] : bytesByDay) {
    // Keys are compared as text, which requires that they sort in date order. In a cycle from the
    // 10th to the next 10th, bytes of the 9th before it go to the first day, and bytes of the
    // closing 10th to the last day, the 9th.
    const std::string& key = day < state.key ? state.key : day >= state.endKey ? lastDay : day;
    // Added rather than assigned, because several days outside the cycle can end up on the same
    // key.
    clamped[key] = saturatingAdd(clamped[key], bytes);
  }
  return clamped;
}

}  // namespace

// history_ is made from *store_, so the store must not be null and store_ has to be initialised
// first.
PlanTracker::PlanTracker(std::shared_ptr<UsageStore> store, std::shared_ptr<DishReading> dish,
                         std::shared_ptr<WiFiNameSource> wifi, std::vector<DataPlan> plans,
                         std::shared_ptr<const Clock> clock, Calendar calendar)
    : store_(std::move(store)),
      history_(*store_),
      dish_(std::move(dish)),
      wifi_(std::move(wifi)),
      clock_(std::move(clock)),
      calendar_(std::move(calendar)),
      plans_(std::move(plans)) {}

Calendar PlanTracker::planCalendar() const { return PlanDay::calendar(calendar_); }

// A sighting lapses by age alone, so a dish that is no longer asked stops counting as visible
// without anything clearing visibleDish_.
bool PlanTracker::dishVisible(Date now) const {
  return visibleDish_ && now - visibleDish_->seenAt <= kDishVisibleFor;
}

// The pointer leads into plans_ and is invalid once the plans are replaced, so copy the plan
// before anything releases the lock.
const DataPlan* PlanTracker::dishPlan(const std::string& dishID) const {
  for (const DataPlan& plan : plans_) {
    if (plan.attachment.isDish() && plan.attachment.value == dishID) return &plan;
  }
  return nullptr;
}

bool PlanTracker::hasDishPlan() const {
  for (const DataPlan& plan : plans_) {
    if (plan.attachment.isDish()) return true;
  }
  return false;
}

// A visible dish with a plan outranks every other attachment; one without a plan falls through to
// the checks below. Within each kind the first match in the order of plans_ wins.
std::optional<DataPlan> PlanTracker::currentPlan(Date now) const {
  if (dishVisible(now)) {
    if (const DataPlan* plan = dishPlan(visibleDish_->id)) return *plan;
  }
  // The most particular attachment wins: the connection itself, then its Wi-Fi name, then
  // the kind of device it goes through.
  const NetworkIdentity* identity = condition_ && condition_->connected ? &condition_->identity : nullptr;
  if (identity) {
    for (const DataPlan& plan : plans_) {
      // Without NetworkManager a connection is known by its interface, as for network marks.
      if (plan.attachment.kind == PlanAttachment::Kind::connection && identity->answersTo(plan.attachment.value)) {
        return plan;
      }
    }
  }
  // Needs no identity, only the name refreshWifiName() last stored, so the result is as current as
  // that call.
  if (wifiName_) {
    for (const DataPlan& plan : plans_) {
      if (plan.attachment.isWifi() && plan.attachment.value == *wifiName_) return plan;
    }
  }
  // Asked only when the device type is known, so that an unset type cannot match a plan that names
  // none.
  if (identity && identity->deviceType) {
    for (const DataPlan& plan : plans_) {
      if (plan.attachment.deviceType() == identity->deviceType) return plan;
    }
  }
  return std::nullopt;
}

// The system is asked only when a Wi-Fi plan exists or a dish is visible; otherwise the stored
// name is dropped. True means the name was read afresh, not that one was found, which lets
// setCondition() tell a changed network from a name that is merely no longer wanted.
bool PlanTracker::refreshWifiName() {
  bool wanted = dishVisible(now());
  for (const DataPlan& plan : plans_) wanted = wanted || plan.attachment.isWifi();
  if (!wanted) {
    wifiName_.reset();
    return false;
  }
  wifiName_ = wifi_->currentWiFiName();
  return true;
}

// The first failure keeps the dish visible and sets a time for a retry; the second in a row drops
// it, so currentPlan() falls back to the other attachments. A successful status read or a network
// change starts the count again. The retry time starts nothing itself: it is handed out in the
// snapshot as nextAutomaticReadDue.
void PlanTracker::noteDishFailure(Date now) {
  dishReadFailures_ += 1;
  if (dishReadFailures_ == 1) deferredReadDue_ = now + kRetryAfterFailure;
  if (dishReadFailures_ >= 2) visibleDish_.reset();
}

// Keeps the first failure of a pass. It stays in the snapshots until runPass() clears it at the
// start of the next one.
void PlanTracker::notePollStoreError(const std::string& description) {
  if (!pollStoreError_) pollStoreError_ = description;
}

PlanSnapshot PlanTracker::makeSnapshot(Date now, std::vector<PlanAlert> alerts, std::vector<std::string> errors) {
  const std::optional<DataPlan> current = currentPlan(now);
  PlanSnapshot snapshot;
  for (const DataPlan& plan : plans_) {
    const bool isCurrent = current && current->id == plan.id;
    try {
      ComputedUsage computed = computeUsage(history_, cycles_, plan, now, isCurrent, calendar_);
      // Copied before the move on the next line, as the fallback for a later store failure.
      lastGood_[plan.id] = computed.usage;
      snapshot.plans.push_back(std::move(computed.usage));
      continue;
    } catch (const UsageStoreError& error) {
      errors.push_back(error.description());
    }
    // The store failed: show the last good figures while they still describe the cycle,
    // else zero figures for a cycle known to be current, else nothing for this plan.
    const auto cached = cycles_.find(plan.id);
    const auto good = lastGood_.find(plan.id);
    // Compares the plan itself and not only its id, so figures computed before an edit are not
    // shown for the edited plan.
    const bool goodForPlan = good != lastGood_.end() && good->second.plan == plan;
    // A cached cycle is usable only while the plan's reset day is unchanged and now still lies
    // inside it.
    if (cached != cycles_.end() && cached->second.resetDay == plan.resetDay && cached->second.cycle.contains(now)) {
      const CycleState& state = cached->second;
      const int daysLeft = state.cycle.daysUntilReset(now, state.calendar);
      if (goodForPlan && good->second.cycle == state.cycle) {
        PlanUsage usage = good->second;
        // These two depend on the present moment and are renewed; the byte figures stay as last
        // computed.
        usage.isCurrent = isCurrent;
        usage.daysUntilReset = daysLeft;
        snapshot.plans.push_back(std::move(usage));
      } else {
        snapshot.plans.emplace_back(plan, state.cycle, 0, 0, 0, std::vector<DateInterval>{}, std::nullopt, isCurrent,
                                    daysLeft, 0);
      }
    } else if (goodForPlan && now < good->second.cycle.end) {
      PlanUsage usage = good->second;
      usage.isCurrent = isCurrent;
      usage.daysUntilReset = usage.cycle.daysUntilReset(now, planCalendar());
      snapshot.plans.push_back(std::move(usage));
    }
  }
  for (const PlanUsage& usage : snapshot.plans) {
    if (usage.isCurrent) {
      snapshot.current = usage;
      snapshot.limit = PlanLimits::evaluate(usage.plan, usage.usedBytes, usage.cycle, now);
      // The range of days comes from the cached cycle; without one the per-application bytes are
      // left unset.
      if (const auto state = cycles_.find(usage.plan.id); state != cycles_.end()) {
        try {
          snapshot.currentCycleAppBytes = history_.planAppTotals(usage.plan.id, state->second.key, state->second.endKey);
        } catch (const UsageStoreError& error) {
          errors.push_back(error.description());
        }
      }
      // currentPlan() gives a single plan, so the search can end at the first current entry.
      break;
    }
  }
  if (dishVisible(now)) snapshot.visibleDishID = visibleDish_->id;
  snapshot.wifiName = wifiName_;
  snapshot.dishError = dishError_;
  // An error of this operation comes before one left over from the last dish pass.
  snapshot.storeError = errors.empty() ? pollStoreError_ : std::optional<std::string>(errors.front());
  snapshot.lastDishRead = lastDishRead_;
  snapshot.nextAutomaticReadDue = deferredReadDue_;
  snapshot.alerts = std::move(alerts);
  return snapshot;
}

// Plans are handled one by one: a store failure with one is noted and the others are still
// evaluated.
std::vector<PlanAlert> PlanTracker::evaluateAlerts(const std::vector<DataPlan>& plans, Date now,
                                                   std::vector<std::string>& errors) {
  const std::optional<DataPlan> current = currentPlan(now);
  std::vector<PlanAlert> alerts;
  for (const DataPlan& plan : plans) {
    const std::uint64_t cap = plan.capBytes();
    // With a cap of zero there is nothing to take a percentage of, so such a plan raises no
    // alerts.
    if (cap == 0) continue;
    try {
      const bool isCurrent = current && current->id == plan.id;
      const ComputedUsage computed = computeUsage(history_, cycles_, plan, now, isCurrent, calendar_);
      const std::set<PlanAlertKind> fired = history_.firedPlanAlerts(plan.id, computed.cycleKey);
      const PlanAlertDecision decision =
          PlanAlerts::evaluate(computed.usage.usedBytes, cap, computed.usage.cycle, now, fired, plan.alertPercents);
      // Nothing newly crossed, so there is neither a mark to store nor a notice to give.
      if (decision.mark.empty()) continue;
      // Marked before it is handed out, so an alert is never shown twice in a cycle.
      history_.markPlanAlerts(plan.id, computed.cycleKey, decision.mark);
      // Marking and notifying are separate: thresholds can be marked without a notice, and one
      // evaluation gives at most one notice per plan. If marking throws, this is not reached and
      // the alert is left to a later evaluation.
      if (decision.notify) {
        alerts.emplace_back(plan, *decision.notify, computed.usage.usedBytes, computed.usage.daysUntilReset);
      }
    } catch (const UsageStoreError& error) {
      errors.push_back(error.description());
    }
  }
  return alerts;
}

std::vector<PlanAlert> PlanTracker::evaluateAlertsAutomatically() {
  std::vector<std::string> errors;
  std::vector<PlanAlert> alerts = evaluateAlerts(plans_, now(), errors);
  // The caller gets only the alerts, so the first error is kept for the snapshot that follows.
  if (!errors.empty()) notePollStoreError(errors.front());
  return alerts;
}

// One pass runs at a time. A request that arrives during a pass waits for it and returns without
// alerts if that pass was made for the same network; otherwise it looks again, and waits for the
// next pass or starts its own.
std::vector<PlanAlert> PlanTracker::refreshPass(bool automatic) {
  while (inFlight_) {
    pollWaits_ += 1;
    // Shared ownership keeps the pass alive for its waiters after inFlight_ has moved on, since
    // they still read its finished flag and generation.
    const std::shared_ptr<Pass> running = inFlight_;
    // The network as of this request; waiting releases the lock, so generation_ may advance
    // meanwhile.
    const int generationNow = generation_;
    while (!running->finished) passEnded_.wait(mutex_);
    // A pass of the current network served this request; its alerts went to its caller.
    if (running->generation == generationNow) return {};
  }
  const auto pass = std::make_shared<Pass>();
  pass->generation = generation_;
  inFlight_ = pass;
  struct Finish {
    PlanTracker& tracker;
    const std::shared_ptr<Pass>& pass;
    // Done in a destructor so that it also happens when runPass() throws. Otherwise inFlight_
    // would stay set and later requests would wait for a pass that never ends.
    ~Finish() {
      tracker.mutex_.assertHeld();  // runs before the caller's lock ends
      pass->finished = true;
      if (tracker.inFlight_ == pass) tracker.inFlight_.reset();
      tracker.passEnded_.notifyAll();
    }
  } finish{*this, pass};
  pass->alerts = runPass(automatic);
  return pass->alerts;
}

// Asks for the status, then takes the stored cursor, then asks for the history, and gives up the
// lock during both dish reads. With automatic false, as correct() uses it, no alerts are evaluated
// and the times for automatic reads stay untouched.
std::vector<PlanAlert> PlanTracker::runPass(bool automatic) {
  const int generation = generation_;
  refreshWifiName();
  pollStoreError_.reset();
  if (automatic) deferredReadDue_.reset();
  // Also used when the dish is not reached or a read fails, because traffic counted on this
  // machine can have crossed a threshold all the same.
  auto finish = [&] {
    mutex_.assertHeld();  // only called from this pass
    return automatic ? evaluateAlertsAutomatically() : std::vector<PlanAlert>{};
  };

  if (!dishReachable(condition_)) {
    // On a path that cannot lead to the dish, an old sighting would still select its plan and an
    // old error would still be shown, so both go.
    visibleDish_.reset();
    dishError_.reset();
    return finish();
  }
  if (!hasDishPlan()) return finish();
  // Stamped before the read, so the spacing in setCondition() counts failed attempts too.
  if (automatic) lastAutoRead_ = now();

  const DishAnswer<DishStatus> status = readUnlocked<DishStatus>(mutex_, [&] { return dish_->readStatus(); });
  // The network changed while the dish was asked: this answer belongs to another network.
  if (generation != generation_ || status.cancelled) return {};
  if (status.failure) {
    // The time is taken anew because the read may have lasted until its timeout.
    noteDishFailure(now());
    dishError_ = status.failure;
    return finish();
  }
  const std::string dishID = status.value->id;
  const Date seenAt = now();
  visibleDish_ = VisibleDish{dishID, seenAt};
  dishReadFailures_ = 0;
  lastDishRead_ = seenAt;
  dishError_.reset();
  // A visible dish makes the Wi-Fi name wanted even without a Wi-Fi plan, so a name skipped at the
  // start of the pass can be read now.
  refreshWifiName();

  // Without a plan for this dish there is nothing to count its bytes towards, so it is only noted
  // as visible.
  if (dishPlan(dishID) == nullptr) return finish();
  std::optional<DishCursor> cursor;
  try {
    // Taken before the history is read, because the commit passes it as the expected old value. A
    // commit by another reader during the read is noticed that way, and the same span is not
    // counted twice.
    cursor = history_.dishCursor(dishID);
  } catch (const UsageStoreError& error) {
    notePollStoreError(error.description());
    return finish();
  }

  const DishAnswer<DishHistory> history = readUnlocked<DishHistory>(mutex_, [&] { return dish_->readHistory(); });
  if (generation != generation_ || history.cancelled) return {};
  if (history.failure) {
    // The status read succeeded, so this does not add to dishReadFailures_ and the dish stays
    // visible. The stored cursor has not moved, so the next pass continues from the same point.
    dishError_ = history.failure;
    return finish();
  }
  // The plans may have changed while the history was read.
  if (const DataPlan* plan = dishPlan(dishID)) {
    const DataPlan planNow = *plan;
    commitDishHistory(planNow, dishID, cursor, *history.value);
  }
  return finish();
}

// Splits the dish's history since the cursor into days and hands bytes, gaps and new cursor to the
// store in a single call. A store failure is noted for the snapshot, and the pass goes on to its
// alerts.
void PlanTracker::commitDishHistory(const DataPlan& plan, const std::string& dishID,
                                    const std::optional<DishCursor>& cursor, const DishHistory& history) {
  try {
    const Date at = now();
    const CycleState state = resolveCycle(history_, cycles_, plan, at, calendar_);
    const DishReadResult result = DishAccumulator::advance(cursor, dishID, history, at, state.calendar);
    // A lost compare-and-set means another reader counted this span; nothing to do.
    history_.commitDishRead(plan.id, clampToCycle(result.bytesByDay, state), result.gaps, result.cursor, cursor);
  } catch (const UsageStoreError& error) {
    notePollStoreError(error.description());
  }
}

// Drops cached cycles and last good figures of plans that are gone. Those of plans that keep their
// id stay, even if the plan was edited; makeSnapshot() checks them against the reset day or the
// plan before falling back on them.
void PlanTracker::setPlansLocked(std::vector<DataPlan> plans) {
  plans_ = std::move(plans);
  std::set<std::string> ids;
  for (const DataPlan& plan : plans_) ids.insert(plan.id);
  std::erase_if(cycles_, [&](const auto& entry) { return ids.count(entry.first) == 0; });
  std::erase_if(lastGood_, [&](const auto& entry) { return ids.count(entry.first) == 0; });
}

PlanSnapshot PlanTracker::setPlans(std::vector<DataPlan> plans) {
  MutexLock lock(mutex_);
  setPlansLocked(std::move(plans));
  return makeSnapshot(now(), {}, {});
}

PlanSnapshot PlanTracker::replacePlans(std::vector<DataPlan> plans) {
  MutexLock lock(mutex_);
  // Gathered before setPlansLocked() overwrites plans_, to tell afterwards which dishes are new.
  std::set<std::string> oldDishes;
  for (const DataPlan& plan : plans_) {
    if (plan.attachment.isDish()) oldDishes.insert(plan.attachment.value);
  }
  setPlansLocked(std::move(plans));
  bool newDish = false;
  for (const DataPlan& plan : plans_) {
    newDish = newDish || (plan.attachment.isDish() && oldDishes.count(plan.attachment.value) == 0);
  }
  // Without a newly named dish no read is needed and the call does not wait for one; a new dish is
  // read at once rather than at the next poll.
  if (!newDish) return makeSnapshot(now(), {}, {});
  std::vector<PlanAlert> alerts = refreshPass(true);
  return makeSnapshot(now(), std::move(alerts), {});
}

PlanSnapshot PlanTracker::setCalendar(Calendar calendar) {
  MutexLock lock(mutex_);
  calendar_ = std::move(calendar);
  return makeSnapshot(now(), {}, {});
}

PlanSnapshot PlanTracker::setCondition(NetworkCondition condition) {
  MutexLock lock(mutex_);
  if (condition_ && *condition_ == condition) {
    const std::optional<std::string> before = wifiName_;
    // Same path flags, but a different Wi-Fi network is still a change.
    if (!(refreshWifiName() && wifiName_ != before)) return makeSnapshot(now(), {}, {});
  }
  condition_ = condition;
  visibleDish_.reset();
  dishReadFailures_ = 0;
  // Passes that are waiting for a dish compare this number when the answer arrives, and drop an
  // answer that was asked for on the previous network.
  generation_ += 1;

  const Date at = now();
  // Keeps a connection that comes and goes from causing a dish read at each change. Within the
  // spacing only a due time is set, counted from the last automatic read and not from now, so
  // repeated changes do not push it further away.
  if (condition.connected && !condition.expensive && lastAutoRead_ && at - *lastAutoRead_ < kAutomaticReadSpacing) {
    refreshWifiName();
    deferredReadDue_ = *lastAutoRead_ + kAutomaticReadSpacing;
    return makeSnapshot(at, {}, {});
  }
  std::vector<PlanAlert> alerts = refreshPass(true);
  return makeSnapshot(now(), std::move(alerts), {});
}

PlanSnapshot PlanTracker::poll() {
  MutexLock lock(mutex_);
  std::vector<PlanAlert> alerts = refreshPass(true);
  return makeSnapshot(now(), std::move(alerts), {});
}

PlanSnapshot PlanTracker::recordMacBytes(std::uint64_t bytes) { return recordBytes(bytes, {}); }

PlanSnapshot PlanTracker::recordBytes(std::uint64_t bytes, const std::map<std::string, std::uint64_t>& bytesByApp) {
  MutexLock lock(mutex_);
  const Date at = now();
  // No bytes means nothing to store, so the plan is not even looked up.
  const std::optional<DataPlan> plan = bytes == 0 ? std::nullopt : currentPlan(at);
  if (!plan) return makeSnapshot(at, {}, {});
  try {
    const CycleState state = resolveCycle(history_, cycles_, *plan, at, calendar_);
    const std::string day = clampedDayKey(at, state);
    // A dish plan's total comes only from the dish's own counters.
    history_.addPlanBytes(plan->id, day, bytes, plan->attachment.countsOwnTraffic() ? bytes : 0);
    history_.addPlanAppBytes(plan->id, day, bytesByApp);
  } catch (const UsageStoreError& error) {
    return makeSnapshot(at, {}, {error.description()});
  }
  std::vector<std::string> errors;
  std::vector<PlanAlert> alerts;
  // Only these plans have just changed their total; a dish plan's alerts are evaluated by the pass
  // that reads the dish.
  if (plan->attachment.countsOwnTraffic()) alerts = evaluateAlerts({*plan}, at, errors);
  return makeSnapshot(at, std::move(alerts), std::move(errors));
}

PlanSnapshot PlanTracker::correct(const std::string& planID, std::uint64_t usedBytes) {
  MutexLock lock(mutex_);
  // Looked up both before and after the dish pass, since that releases the lock and the plan may
  // be edited or removed meanwhile.
  auto find = [&]() -> std::optional<DataPlan> {
    mutex_.assertHeld();
    for (const DataPlan& plan : plans_) {
      if (plan.id == planID) return plan;
    }
    return std::nullopt;
  };
  // Brings the dish's count up to date first, because the total read below is stored with the
  // correction as what was counted at that moment.
  if (const auto plan = find(); plan && plan->attachment.isDish()) refreshPass(false);

  const Date at = now();
  const std::optional<DataPlan> plan = find();
  if (!plan) return makeSnapshot(at, {}, {});
  std::vector<std::string> errors;
  try {
    const CycleState state = resolveCycle(history_, cycles_, *plan, at, calendar_);
    const std::uint64_t counted = history_.planTotals(plan->id, state.key, state.endKey).totalBytes;
    // Thresholds the provider's figure already passes count as fired, without a notice.
    history_.addCorrection(plan->id, PlanCorrection(at, usedBytes, counted, state.key),
                          PlanAlerts::crossedPercents(usedBytes, plan->capBytes(), plan->alertPercents), state.key);
  } catch (const UsageStoreError& error) {
    errors.push_back(error.description());
  }
  return makeSnapshot(at, {}, std::move(errors));
}

// Reads only the status and needs no plan for the dish. It fetches no history, evaluates no alerts
// and leaves the spacing of automatic reads alone.
PlanSnapshot PlanTracker::lookForDish() {
  MutexLock lock(mutex_);
  if (dishReachable(condition_)) {
    const int generation = generation_;
    const DishAnswer<DishStatus> status = readUnlocked<DishStatus>(mutex_, [&] { return dish_->readStatus(); });
    // After a network change or a cancelled read the answer says nothing about the present
    // network, so the dish state stays as it is.
    if (generation == generation_ && !status.cancelled) {
      if (status.value) {
        const Date seenAt = now();
        visibleDish_ = VisibleDish{status.value->id, seenAt};
        dishReadFailures_ = 0;
        lastDishRead_ = seenAt;
        dishError_.reset();
      } else {
        dishReadFailures_ += 1;
        // One failure is tolerated here as in noteDishFailure(), but no retry is scheduled.
        if (dishReadFailures_ > 1) visibleDish_.reset();
        dishError_ = status.failure;
      }
    }
  }
  return makeSnapshot(now(), {}, {});
}

PlanSnapshot PlanTracker::snapshot() {
  MutexLock lock(mutex_);
  return makeSnapshot(now(), {}, {});
}

// Counts each time a request found a pass in flight; a request that has to wait for two passes in
// turn adds two.
int PlanTracker::pollWaits() {
  MutexLock lock(mutex_);
  return pollWaits_;
}

}  // namespace vantry
