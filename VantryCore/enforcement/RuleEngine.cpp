#include "enforcement/RuleEngine.hpp"

#include <utility>

namespace vantry {
namespace {

// The start of the common era: the `now` of a reconcile that never happened.
constexpr Date kDistantPast{-62135596800.0};

bool hasPids(const RuleEngine::Running& running, const std::string& appID) {
  auto pids = running.find(appID);
  return pids != running.end() && !pids->second.empty();
}

}  // namespace

RuleEngine::RuleEngine(std::shared_ptr<ProcessControl> control, std::shared_ptr<PauseLedger> ledger,
                       std::shared_ptr<StepRunning> steps, double quitGrace,
                       std::shared_ptr<CustomActiveRecord> customRecord, std::shared_ptr<WorkLanes> lanes)
    : control_(std::move(control)),
      ledger_(std::move(ledger)),
      steps_(std::move(steps)),
      quitGrace_(quitGrace),
      customRecord_(std::move(customRecord)),
      lanes_(lanes ? std::move(lanes) : std::make_shared<InlineWorkLanes>()),
      lastNow_(kDistantPast) {}

// Step threads capture this object, so they must be finished and joined before its members are
// destroyed.
RuleEngine::~RuleEngine() { waitForSteps(); }

AppStatus RuleEngine::status(const std::string& appID) const {
  MutexLock lock(mutex_);
  if (auto failure = leaveFailures_.find(appID); failure != leaveFailures_.end())
    return AppStatus::customLeaveFailed(failure->second);
  if (auto stored = appStatuses_.find(appID); stored != appStatuses_.end()) return stored->second;
  return AppStatus::unlimited();
}

std::map<std::string, AppStatus> RuleEngine::statuses() const {
  MutexLock lock(mutex_);
  std::map<std::string, AppStatus> result = appStatuses_;
  for (const auto& [appID, message] : leaveFailures_) result[appID] = AppStatus::customLeaveFailed(message);
  return result;
}

std::vector<EngineEvent> RuleEngine::reconcile(bool enforcing, std::optional<std::int64_t> sessionID,
                                               const Config& config, const Running& running,
                                               const std::set<pid_t>& rootOwnedPids, Date now) {
  std::vector<EngineEvent> events;
  {
    MutexLock lock(mutex_);
    events = reconcileHeld(enforcing, sessionID, config, running, rootOwnedPids, now);
  }
  handOverSteps();
  return events;
}

std::vector<EngineEvent> RuleEngine::reconcileHeld(bool enforcing, std::optional<std::int64_t> sessionID,
                                                   const Config& config, const Running& running,
                                                   const std::set<pid_t>& rootOwnedPids, Date now) {
  // Relaunches left over from an earlier session do not carry into a new one.
  if (enforcing && !inSession_) {
    for (const auto& [appID, _] : deferredRelaunch_) control_->forgetLaunch(appID);
    deferredRelaunch_.clear();
  }
  runDeferredRelaunches(running, now);
  lastRunning_ = running;
  lastNow_ = now;

  if (!enforcing) {
    if (inSession_) leaveSession(config, running, now);
    enforcing_ = false;
    return std::exchange(pendingEvents_, {});
  }
  // The old session ends before the new one starts.
  if (inSession_ && sessionID != currentSession_) leaveSession(config, running, now);
  inSession_ = true;
  currentSession_ = sessionID;
  enforcing_ = true;

  std::set<std::string> apps;
  for (const auto& [appID, _] : pausedPids_) apps.insert(appID);
  for (const auto& [appID, _] : deniedPids_) apps.insert(appID);
  for (const auto& [appID, _] : quits_) apps.insert(appID);
  for (const auto& [appID, _] : customs_) apps.insert(appID);
  for (const auto& [appID, _] : appStatuses_) apps.insert(appID);
  for (const auto& [appID, _] : config.rules) apps.insert(appID);

  static const std::vector<pid_t> kNoPids;
  Events events;
  for (const std::string& appID : apps) {
    if (allowed_.contains(appID)) continue;
    const AppRule rule = config.rule(appID);
    auto listed = running.find(appID);
    const std::vector<pid_t>& pids = listed == running.end() ? kNoPids : listed->second;
    clearOtherActions(appID, rule, !pids.empty(), now);
    switch (rule.action) {
      case LimitAction::quit:
        quitApp(appID, rule, pids, now, events);
        break;
      case LimitAction::pause:
        pauseApp(appID, pids, rootOwnedPids, events);
        break;
      case LimitAction::custom:
        customApp(appID, rule, pids);
        break;
      case LimitAction::allow:
      case LimitAction::none:
      case LimitAction::block:
        break;  // slowing and blocking are the network filter's work
    }
  }

  // Only paused processes are looked for among the running ones: the list of every
  // process is not gathered while nothing is paused.
  if (!ledger_->pausedPids().empty()) {
    std::set<pid_t> allPids;
    for (const auto& [_, pids] : running) allPids.insert(pids.begin(), pids.end());
    releaseGonePids(allPids);
  }

  Events result = std::exchange(pendingEvents_, {});
  result.insert(result.end(), events.begin(), events.end());
  return result;
}

void RuleEngine::clearOtherActions(const std::string& appID, const AppRule& rule, bool hasPids, Date now) {
  if (rule.action != LimitAction::pause && (pausedPids_.contains(appID) || deniedPids_.contains(appID))) {
    // Continues only the pids held for this app; forgetting the denied ones as well means they are
    // tried again if the rule returns to pausing.
    if (auto paused = pausedPids_.find(appID); paused != pausedPids_.end() && !paused->second.empty())
      ledger_->resume(std::vector<pid_t>(paused->second.begin(), paused->second.end()));
    pausedPids_.erase(appID);
    deniedPids_.erase(appID);
    appStatuses_.erase(appID);
  }
  if (rule.action != LimitAction::custom && customs_.contains(appID)) {
    leaveCustom(appID);
    customs_.erase(appID);
    appStatuses_.erase(appID);
  }
  if (rule.action != LimitAction::custom) {
    // A rule without an enter step yields a failed status but no customs_ entry, so the block
    // above would miss it.
    if (auto stored = appStatuses_.find(appID);
        stored != appStatuses_.end() && stored->second.kind == AppStatus::Kind::customFailed)
      appStatuses_.erase(stored);
  }
  if (rule.action != LimitAction::quit) {
    if (auto quit = quits_.find(appID); quit != quits_.end()) {
      const QuitState state = quit->second;
      relaunchIfQuit(appID, state, state.relaunch, hasPids, now);
      quits_.erase(appID);
      appStatuses_.erase(appID);
    }
  }
}

void RuleEngine::launchIfGone(const std::string& appID) {
  if (!control_->isRunning(appID)) {
    control_->launch(appID);
  } else {
    control_->forgetLaunch(appID);
  }
}

// Settles what a quit owes the app. Every path ends in a launch, a forgetLaunch or a
// deferredRelaunch_ entry, so nothing kept for starting the app is left without an outcome.
void RuleEngine::relaunchIfQuit(const std::string& appID, const QuitState& state, bool relaunch,
                                bool hasPids, Date now) {
  if (!state.accepted) {
    if (state.confirmed && relaunch) {
      launchIfGone(appID);
    } else {
      control_->forgetLaunch(appID);
    }
    return;
  }
  if (!relaunch) {
    control_->forgetLaunch(appID);
    return;
  }
  if (state.confirmed) {
    launchIfGone(appID);
    return;
  }
  if (!state.refused && state.attemptedAt && now - *state.attemptedAt < quitGrace_) {
    // The quit may still be under way: launch now only if the app is already gone.
    if (!hasPids && !control_->isRunning(appID)) {
      control_->launch(appID);
    } else {
      // Stores when the quit was asked, not the current time, so the wait is not extended. With a
      // grace of 10, a quit asked at 100 and undone at 104 is waited for until 110.
      deferredRelaunch_[appID] = *state.attemptedAt;
    }
    return;
  }
  // The quit was refused or outlasted its grace, so no launch is owed.
  control_->forgetLaunch(appID);
}

void RuleEngine::runDeferredRelaunches(const Running& running, Date now) {
  for (auto entry = deferredRelaunch_.begin(); entry != deferredRelaunch_.end();) {
    const std::string& appID = entry->first;
    // Tested before anything else: once the grace has passed the app is not launched, even if it
    // has just gone.
    if (now - entry->second >= quitGrace_) {
      control_->forgetLaunch(appID);
      entry = deferredRelaunch_.erase(entry);  // it never finished quitting: give up
    } else if (hasPids(running, appID)) {
      ++entry;  // still quitting
    } else if (!control_->isRunning(appID)) {
      // appID refers into the map node, so the name is copied before the erase destroys it.
      std::string launching = appID;
      entry = deferredRelaunch_.erase(entry);
      control_->launch(launching);
    } else {
      // No pids are listed but the app still reports running, so it is looked at again on the next
      // call.
      ++entry;
    }
  }
}

void RuleEngine::leaveSession(const Config& config, const Running& running, Date now) {
  // Covers every recorded pid at once, which is why the per-app sets below can simply be cleared.
  ledger_->resumeAll();
  for (const auto& [appID, state] : quits_)
    relaunchIfQuit(appID, state, config.rule(appID).relaunchOnLeave, hasPids(running, appID), now);
  // Only queues the steps, each with its own copy of the leave step, so clearing customs_ below
  // does not affect them.
  for (const auto& [appID, _] : customs_) leaveCustom(appID);

  // Leave failures, deferred relaunches, pending events and the record of entered apps are
  // deliberately not reset: they are still needed after the session.
  inSession_ = false;
  currentSession_.reset();
  allowed_.clear();
  appStatuses_.clear();
  pausedPids_.clear();
  deniedPids_.clear();
  quits_.clear();
  customs_.clear();
  limitedEmitted_.clear();
  refusalEmitted_.clear();
  customFailedEmitted_.clear();
}

// Drops records without undoing anything, so the caller must first continue, relaunch or leave the
// app.
void RuleEngine::forgetApp(const std::string& appID) {
  pausedPids_.erase(appID);
  deniedPids_.erase(appID);
  quits_.erase(appID);
  customs_.erase(appID);
}

void RuleEngine::allow(const std::string& appID) {
  {
    MutexLock lock(mutex_);
    allowHeld(appID);
  }
  handOverSteps();
}

void RuleEngine::allowHeld(const std::string& appID) {
  leaveFailures_.erase(appID);
  if (!enforcing_) return;
  if (auto paused = pausedPids_.find(appID); paused != pausedPids_.end() && !paused->second.empty())
    ledger_->resume(std::vector<pid_t>(paused->second.begin(), paused->second.end()));
  leaveCustom(appID);
  // Allowing always relaunches a quit app, whatever its rule says.
  if (auto quit = quits_.find(appID); quit != quits_.end())
    relaunchIfQuit(appID, quit->second, true, hasPids(lastRunning_, appID), lastNow_);
  forgetApp(appID);
  allowed_.insert(appID);
  appStatuses_[appID] = AppStatus::allowed();
}

void RuleEngine::revokeAllow(const std::string& appID) {
  MutexLock lock(mutex_);
  if (!enforcing_ || !allowed_.contains(appID)) return;
  allowed_.erase(appID);
  if (auto stored = appStatuses_.find(appID);
      stored != appStatuses_.end() && stored->second.kind == AppStatus::Kind::allowed)
    appStatuses_.erase(stored);
  // The next enforcement notifies again.
  limitedEmitted_.erase(appID);
  refusalEmitted_.erase(appID);
  customFailedEmitted_.erase(appID);
  if (deferredRelaunch_.erase(appID) > 0) control_->forgetLaunch(appID);
}

void RuleEngine::forgetQuit(const std::string& appID) {
  MutexLock lock(mutex_);
  if (!quits_.contains(appID)) return;
  quits_.erase(appID);
  deferredRelaunch_.erase(appID);
  control_->forgetLaunch(appID);
  limitedEmitted_.erase(appID);
  refusalEmitted_.erase(appID);
  if (auto stored = appStatuses_.find(appID); stored != appStatuses_.end()) {
    const AppStatus::Kind kind = stored->second.kind;
    if (kind == AppStatus::Kind::quit || kind == AppStatus::Kind::quitRefused ||
        kind == AppStatus::Kind::partiallyLimited)
      appStatuses_.erase(stored);
  }
}

void RuleEngine::recoverCustomLeftovers() {
  if (!customRecord_) return;
  // The leave steps run without the engine's lock, so other operations go on meanwhile.
  const std::vector<CustomActiveRecord::Failure> failures = customRecord_->recover(*steps_);
  const std::vector<CustomActiveRecord::Entry> kept = customRecord_->entries();
  MutexLock lock(mutex_);
  for (const auto& entry : kept) leftovers_[entry.appID] = entry.leave;
  for (const auto& failure : failures) {
    leaveFailures_[failure.appID] = failure.message;
    pendingEvents_.push_back(EngineEvent::customLeaveFailed(failure.appID, failure.message));
  }
}

void RuleEngine::waitForSteps() {
  MutexLock lock(mutex_);
  while (!stepTasks_.empty()) stepsIdle_.wait(mutex_);
}

bool RuleEngine::stepsPending() const {
  MutexLock lock(mutex_);
  return !stepTasks_.empty();
}

std::optional<QuitState> RuleEngine::quitState(const std::string& appID) const {
  MutexLock lock(mutex_);
  auto state = quits_.find(appID);
  if (state == quits_.end()) return std::nullopt;
  return state->second;
}

std::optional<CustomState> RuleEngine::customState(const std::string& appID) const {
  MutexLock lock(mutex_);
  auto state = customs_.find(appID);
  if (state == customs_.end()) return std::nullopt;
  return state->second;
}

std::map<std::string, Date> RuleEngine::deferredRelaunches() const {
  MutexLock lock(mutex_);
  return deferredRelaunch_;
}

std::set<pid_t> RuleEngine::pausedPids(const std::string& appID) const {
  MutexLock lock(mutex_);
  auto pids = pausedPids_.find(appID);
  return pids == pausedPids_.end() ? std::set<pid_t>{} : pids->second;
}

bool RuleEngine::inSession() const {
  MutexLock lock(mutex_);
  return inSession_;
}

}  // namespace vantry
