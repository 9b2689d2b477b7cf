// The rule engine's per-action procedures (quit, pause, custom) and its step tasks. They
// run on the engine with its mutex held, except the task bodies, which run in the
// application's lane and take the mutex themselves for every read or write of engine state.
#include <algorithm>
#include <utility>

#include "enforcement/RuleEngine.hpp"

namespace vantry {
namespace {

bool intersects(const std::set<pid_t>& a, const std::set<pid_t>& b) {
  return std::any_of(a.begin(), a.end(), [&](pid_t pid) { return b.contains(pid); });
}

}  // namespace

void RuleEngine::quitApp(const std::string& appID, const AppRule& rule, const std::vector<pid_t>& pids,
                         Date now, Events& events) {
  const std::set<pid_t> current(pids.begin(), pids.end());
  auto emitLimited = [&] {
    mutex_.assertHeld();
    if (limitedEmitted_.insert(appID).second) events.push_back(EngineEvent::limited(appID, LimitAction::quit));
  };

  if (auto stored = quits_.find(appID); stored != quits_.end() && stored->second.attemptedPids) {
    QuitState state = stored->second;
    const std::set<pid_t> attempted = *state.attemptedPids;
    bool regained = false;
    if (state.appGone) {
      const bool anyNew = std::any_of(current.begin(), current.end(),
                                      [&](pid_t pid) { return !attempted.contains(pid); });
      if (anyNew) regained = control_->isRunning(appID);
    }
    const bool underWay = state.attemptedAt.has_value();
    const double elapsed = underWay ? now - *state.attemptedAt : 0;

    if (!intersects(attempted, current) || regained) {
      // Everything asked to quit is gone, or the app came back.
      const bool withinGrace =
          state.confirmed || (state.accepted && !state.refused && underWay && elapsed < quitGrace_);
      state.attemptedPids.reset();
      state.attemptedAt.reset();
      state.refused = false;
      state.appGone = false;
      if (current.empty()) {
        if (withinGrace) {
          state.confirmed = true;
          quits_[appID] = state;
          appStatuses_[appID] = AppStatus::quit();
          emitLimited();
        } else {
          state.accepted = false;
          state.confirmed = false;
          quits_[appID] = state;
          appStatuses_.erase(appID);
        }
        return;
      }
      quits_[appID] = state;  // new processes: a new attempt below
    } else {
      // Some of the same processes still run and the app did not come back.
      if (state.confirmed) {
        appStatuses_[appID] = AppStatus::partiallyLimited();
        return;
      }
      if (!state.accepted || state.refused || !underWay) return;
      if (elapsed >= quitGrace_) {
        state.refused = true;
        quits_[appID] = state;
        markQuitRefused(appID, events);
        return;
      }
      if (!control_->isRunning(appID)) {
        state.confirmed = true;
        state.appGone = true;
        quits_[appID] = state;
        appStatuses_[appID] = AppStatus::partiallyLimited();
        emitLimited();
      }
      return;  // otherwise still quitting: look again next time
    }
  }

  // A new attempt.
  if (current.empty()) return;
  QuitState state;
  state.relaunch = rule.relaunchOnLeave;
  if (auto stored = quits_.find(appID); stored != quits_.end()) state = stored->second;
  // A confirmed earlier quit keeps its relaunch flag.
  if (!state.confirmed) state.relaunch = rule.relaunchOnLeave;
  state.attemptedPids = current;
  state.attemptedAt = now;
  state.confirmed = false;
  state.refused = false;
  state.appGone = false;
  deferredRelaunch_.erase(appID);
  appStatuses_.erase(appID);
  state.accepted = control_->requestQuit(appID);
  // Nothing promises to start it again, so nothing needs keeping for that.
  if (!state.relaunch) control_->forgetLaunch(appID);
  if (state.accepted) {
    quits_[appID] = state;  // the status follows in a later call
    return;
  }
  state.refused = true;
  if (control_->isRunning(appID)) {
    quits_[appID] = state;
    markQuitRefused(appID, events);
  } else {
    state.appGone = true;
    quits_[appID] = state;
    appStatuses_[appID] = AppStatus::partiallyLimited();
  }
}

void RuleEngine::markQuitRefused(const std::string& appID, Events& events) {
  appStatuses_[appID] = AppStatus::quitRefused();
  if (refusalEmitted_.insert(appID).second) events.push_back(EngineEvent::quitRefused(appID));
}

void RuleEngine::pauseApp(const std::string& appID, const std::vector<pid_t>& pids,
                          const std::set<pid_t>& rootOwnedPids, Events& events) {
  const std::set<pid_t> current(pids.begin(), pids.end());
  const std::set<pid_t> ledgerSet = ledger_->pausedPids();
  const std::set<pid_t> ownPaused = pausedPids_.contains(appID) ? pausedPids_[appID] : std::set<pid_t>{};
  const std::set<pid_t> ownDenied = deniedPids_.contains(appID) ? deniedPids_[appID] : std::set<pid_t>{};

  // The app's processes that are already stopped, and those that failed to stop before
  // (which are not tried again).
  std::set<pid_t> kept;
  std::set<pid_t> denied;
  for (pid_t pid : current) {
    if (ownPaused.contains(pid) || ledgerSet.contains(pid)) kept.insert(pid);
    if (ownDenied.contains(pid)) denied.insert(pid);
  }
  std::vector<pid_t> toPause;
  for (pid_t pid : pids) {
    if (!rootOwnedPids.contains(pid) && !ledgerSet.contains(pid) && !denied.contains(pid))
      toPause.push_back(pid);
  }
  bool newlyPaused = false;
  if (!toPause.empty()) {
    PauseLedger::PauseResult result = ledger_->pause(toPause);
    kept.insert(result.paused.begin(), result.paused.end());
    denied.insert(result.denied.begin(), result.denied.end());
    newlyPaused = !result.paused.empty();
  }
  pausedPids_[appID] = kept;
  deniedPids_[appID] = denied;

  if (current.empty()) {
    appStatuses_.erase(appID);
    return;
  }
  const bool partial = intersects(current, rootOwnedPids) || !denied.empty();
  appStatuses_[appID] = partial ? AppStatus::partiallyLimited() : AppStatus::paused();
  if (newlyPaused && limitedEmitted_.insert(appID).second)
    events.push_back(EngineEvent::limited(appID, LimitAction::pause));
}

void RuleEngine::releaseGonePids(const std::set<pid_t>& allPids) {
  std::vector<pid_t> gone;
  for (pid_t pid : ledger_->pausedPids())
    if (!allPids.contains(pid)) gone.push_back(pid);
  if (gone.empty()) return;
  // The ledger forgets them; continuing a pid that exited is harmless.
  ledger_->resume(gone);
  for (auto& [_, pids] : pausedPids_)
    for (pid_t pid : gone) pids.erase(pid);
}

void RuleEngine::customApp(const std::string& appID, const AppRule& rule, const std::vector<pid_t>& pids) {
  if (pids.empty()) return;  // the enter step runs only while the app runs
  const std::set<pid_t> current(pids.begin(), pids.end());
  if (auto stored = customs_.find(appID); stored != customs_.end()) {
    if (stored->second.phase == CustomPhase::failed) return;  // no retry within the session
    if (intersects(stored->second.enterPids, current)) return;  // already handled for these
    // Only new processes: the app was restarted.
  }
  if (!rule.enterStep) {
    markCustomFailed(appID, "no step configured");
    return;
  }
  // A step this system cannot run is never handed to the runner. A leave step that cannot
  // run stops the enter step too: what it changes could never be undone.
  if (auto problem = rule.enterStep->whyNotRunnable()) {
    markCustomFailed(appID, *problem);
    return;
  }
  if (auto problem = rule.leaveStep ? rule.leaveStep->whyNotRunnable() : std::nullopt) {
    markCustomFailed(appID, "the leave step cannot run: " + *problem);
    return;
  }
  const StepToken token = nextToken_++;
  customs_[appID] = CustomState{CustomPhase::inFlight, token, rule.leaveStep, current};
  appStatuses_.erase(appID);
  enqueueStep(appID, [this, appID, enter = *rule.enterStep, leave = rule.leaveStep, token](std::function<void()> done) {
    runEnterTask(appID, enter, leave, token, std::move(done));
  });
}

void RuleEngine::markCustomFailed(const std::string& appID, const std::string& message) {
  appStatuses_[appID] = AppStatus::customFailed(message);
  // Pending rather than a call's own list: this also runs when a background step finishes.
  if (customFailedEmitted_.insert(appID).second)
    pendingEvents_.push_back(EngineEvent::customFailed(appID, message));
}

void RuleEngine::enterFinished(const std::string& appID, StepToken token, const StepOutcome& outcome) {
  if (!outcome.isSucceeded()) {
    // Nothing needs undoing unless an earlier enter of the app succeeded, in this run or
    // in one before it.
    if (!entered_.contains(appID) && !leftovers_.contains(appID) && customRecord_) customRecord_->remove(appID);
  } else {
    entered_.insert(appID);
    leaveFailures_.erase(appID);
  }
  auto state = customs_.find(appID);
  if (state == customs_.end() || state->second.token != token) return;  // stale result
  if (!outcome.isSucceeded()) {
    state->second.phase = CustomPhase::failed;
    markCustomFailed(appID, outcome.message);
  } else {
    state->second.phase = CustomPhase::active;
    appStatuses_[appID] = AppStatus::customActive();
  }
}

void RuleEngine::leaveCustom(const std::string& appID) {
  auto state = customs_.find(appID);
  if (state == customs_.end()) return;
  enqueueStep(appID, [this, appID, leave = state->second.leave](std::function<void()> done) {
    runLeaveTask(appID, leave, std::move(done));
  });
}

void RuleEngine::runEnterTask(const std::string& appID, const Step& enter, const std::optional<Step>& leave,
                              StepToken token, std::function<void()> done) {
  {
    MutexLock lock(mutex_);
    // An entry left by an earlier run keeps its own leave step: that enter is still to undo.
    if (customRecord_ && !leftovers_.contains(appID)) {
      try {
        customRecord_->record(appID, leave);
      } catch (const std::exception& error) {
        // Without a record the leave step could not be run after a crash: do not enter.
        enterFinished(appID, token, StepOutcome::failed(std::string("could not save state: ") + error.what()));
        lock.unlock();
        done();
        return;
      }
    }
  }
  steps_->start(enter, [this, appID, token, done = std::move(done)](const StepOutcome& outcome) {
    {
      MutexLock lock(mutex_);
      enterFinished(appID, token, outcome);
    }
    done();
  });
}

void RuleEngine::runLeaveTask(const std::string& appID, const std::optional<Step>& leave,
                              std::function<void()> done) {
  bool wasEntered = false;
  {
    MutexLock lock(mutex_);
    wasEntered = entered_.erase(appID) > 0;
    if (!wasEntered || !leave) {
      if (customRecord_ && !leftovers_.contains(appID)) customRecord_->remove(appID);
      lock.unlock();
      done();
      return;
    }
  }
  steps_->start(*leave, [this, appID, leave, done = std::move(done)](const StepOutcome& outcome) {
    {
      MutexLock lock(mutex_);
      if (outcome.isSucceeded()) {
        leaveFailures_.erase(appID);
        // A left-over entry whose own leave step differs still waits for that step.
        auto left = leftovers_.find(appID);
        if (left == leftovers_.end() || left->second == leave) {
          if (left != leftovers_.end()) leftovers_.erase(left);
          if (customRecord_) customRecord_->remove(appID);
        }
      } else {
        // The record entry stays, so the leave step is tried again at the next start.
        leaveFailures_[appID] = outcome.message;
        pendingEvents_.push_back(EngineEvent::customLeaveFailed(appID, outcome.message));
      }
    }
    done();
  });
}

void RuleEngine::enqueueStep(const std::string& appID, StepTask body) {
  const StepToken token = nextToken_++;
  stepTasks_.insert(token);
  handOver_.emplace_back(appID, [this, token, body = std::move(body)](WorkLanes::Finished finished) {
    body([this, token, finished = std::move(finished)] {
      {
        MutexLock lock(mutex_);
        taskDone(token);
      }
      // The lane goes on only now: its next task must see this one's changes.
      finished();
    });
  });
}

void RuleEngine::handOverSteps() {
  MutexLock lock(mutex_);
  // One thread at a time hands tasks over, oldest first, so an application's lane gets its
  // tasks in the order the engine made them even when operations on several threads race.
  if (handingOver_) return;  // that thread takes the new ones too
  handingOver_ = true;
  while (!handOver_.empty()) {
    auto [lane, work] = std::move(handOver_.front());
    handOver_.pop_front();
    // Lanes may start the work at once, and the work takes mutex_.
    MutexUnlock unlocked(mutex_);
    lanes_->queue(lane, std::move(work));
  }
  handingOver_ = false;
}

void RuleEngine::taskDone(StepToken token) {
  stepTasks_.erase(token);
  if (stepTasks_.empty()) stepsIdle_.notifyAll();
}

}  // namespace vantry
