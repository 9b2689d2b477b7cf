// The state machine that decides when a limited session starts and ends, numbers the
// sessions, remembers why one is on and lets the user suspend or force it. A plain value
// without locking: its owner serialises all access.
#pragma once

#include <cstdint>
#include <optional>

#include "config/NetworkMarks.hpp"
#include "plans/PlanLimit.hpp"
#include "restriction/NetworkCondition.hpp"
#include "restriction/RestrictionReason.hpp"
#include "support/Date.hpp"

namespace vantry {

class RestrictionState {
 public:
  // How long the network must stay free before a session it opened ends.
  static constexpr double leaveGrace = 30;

  explicit RestrictionState(bool hotspotTrigger) : hotspotTrigger_(hotspotTrigger) {}

  // True iff a session is present and not suspended: whether limits apply.
  bool isEnforcing() const { return sessionID_.has_value() && !suspended_; }
  // The current session's reason while enforcing; absent otherwise.
  std::optional<RestrictionReason> reason() const;

  // Stores the condition as the latest one, then evaluates at `now`.
  void update(const NetworkCondition& condition, Date now);
  // Evaluates at `now`, so that the grace period can run out without a new condition.
  void tick(Date now);
  // The user's switch: opens a session, or resumes a suspended one.
  void manualOn(Date now);
  // The user's switch: ends the session, or suspends it while the network still calls for it.
  void manualOff(Date now);

  bool hotspotTrigger() const { return hotspotTrigger_; }
  void setHotspotTrigger(bool trigger) { hotspotTrigger_ = trigger; }
  // The user's marks: a network marked limited starts a session as a metered one does,
  // one marked unlimited never starts one through its flags. Takes effect at the next
  // evaluation.
  void setNetworkMarks(NetworkMarks marks) { networkMarks_ = std::move(marks); }
  const NetworkMarks& networkMarks() const { return networkMarks_; }
  // The current network's plan limit while it holds: the network counts as limited with
  // reason planLimit (after a mark that limits it, before its own flags; a network marked
  // unlimited is still limited by its plan). Takes effect at the next evaluation.
  void setPlanLimit(std::optional<PlanLimit> limit) { planLimit_ = std::move(limit); }
  const std::optional<PlanLimit>& planLimit() const { return planLimit_; }
  // Number of the current session; present also while it is suspended.
  std::optional<std::int64_t> sessionID() const { return sessionID_; }
  std::int64_t lastIssuedID() const { return lastIssuedID_; }
  bool suspended() const { return suspended_; }
  bool startedManually() const { return startedManually_; }
  std::optional<NetworkCondition> latest() const { return latest_; }
  std::optional<Date> freeSince() const { return freeSince_; }
  std::optional<RestrictionReason> lastReason() const { return lastReason_; }

  friend bool operator==(const RestrictionState&, const RestrictionState&) = default;

 private:
  void evaluate(Date now);
  // The reason the latest condition limits the network; absent when it is free,
  // disconnected or unknown.
  std::optional<RestrictionReason> limitedReason() const;
  void openSession(RestrictionReason reason, bool manually);
  void endSession();

  bool hotspotTrigger_;
  NetworkMarks networkMarks_;
  std::optional<PlanLimit> planLimit_;
  std::optional<std::int64_t> sessionID_;
  std::int64_t lastIssuedID_ = 0;
  bool suspended_ = false;
  bool startedManually_ = false;
  std::optional<NetworkCondition> latest_;
  std::optional<Date> freeSince_;
  std::optional<RestrictionReason> lastReason_;
};

}  // namespace vantry
