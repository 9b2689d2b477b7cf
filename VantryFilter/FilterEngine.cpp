#include "FilterEngine.hpp"

#include "filter/FlowGate.hpp"

namespace vantry {

FilterStatus FilterEngine::apply(const FilterPolicy& policy) {
  double now = uptime_.now();
  std::vector<PendingResume> taken;
  FilterStatus status;
  bool becameActive = false;
  {
    MutexLock lock(mutex_);
    const bool wasActive = state_.flows.isActive(now);
    const std::optional<FilterPolicy>& old = state_.flows.gate().policy();
    // Flows let through until the next policy (those of allowed and front applications,
    // see FilterProvider) must be judged again when this one may answer them otherwise:
    // other choices, another front application or other overrides. The figures of the
    // buckets do not concern them.
    const bool rejudge = wasActive && old && policy.active &&
                         (old->choices != policy.choices || old->frontAppID != policy.frontAppID ||
                          old->idsByPath != policy.idsByPath);
    auto change = state_.flows.setPolicy(policy, now);
    becameActive = (!wasActive || rejudge) && state_.flows.isActive(now);
    status = std::move(change.status);
    for (const auto& hold : change.released) {
      if (auto it = state_.resumes.find(hold.token); it != state_.resumes.end()) {
        taken.push_back(std::move(it->second));
        state_.resumes.erase(it);
      }
    }
  }
  if (!taken.empty()) {
    resumeQueue_.schedule(releaseDelay, [this, taken = std::move(taken)] { resume(taken); });
  }
  if (becameActive && activated_) activated_();
  return status;
}

FilterStatus FilterEngine::status() {
  double now = uptime_.now();
  MutexLock lock(mutex_);
  return state_.flows.status(now);
}

void FilterEngine::scheduleResume(const FlowID& id, std::uint64_t token, double seconds) {
  resumeQueue_.schedule(seconds, [this, id, token] {
    std::vector<PendingResume> taken;
    {
      MutexLock lock(mutex_);
      // Loses quietly to a policy change that released the hold first, or to a newer
      // hold on the same flow.
      if (state_.flows.claim(id, token)) {
        if (auto it = state_.resumes.find(token); it != state_.resumes.end()) {
          taken.push_back(std::move(it->second));
          state_.resumes.erase(it);
        }
      }
    }
    resume(taken);
  });
}

void FilterEngine::resume(const std::vector<PendingResume>& holds) {
  for (const auto& hold : holds) {
    // The table hears of the resumption first: the flow's next pieces may reach it as
    // soon as the provider resumes the flow, and must be judged as those of a flow that
    // is no longer paused (which may be held again), not passed as a paused one's.
    {
      MutexLock lock(mutex_);
      state_.flows.resumed(hold.id, hold.token);
    }
    hold.provider->resumeFlow(
        hold.flow, DataVerdict::passPeek(static_cast<std::uint64_t>(hold.bytes),
                                         FlowGate::pieceBytes));
  }
}

}  // namespace vantry
