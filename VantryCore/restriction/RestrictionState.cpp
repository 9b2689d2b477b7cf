#include "restriction/RestrictionState.hpp"

namespace vantry {

std::optional<RestrictionReason> RestrictionState::reason() const {
  if (!isEnforcing()) return std::nullopt;
  return lastReason_;
}

void RestrictionState::update(const NetworkCondition& condition, Date now) {
  latest_ = condition;
  evaluate(now);
}

void RestrictionState::tick(Date now) { evaluate(now); }

std::optional<RestrictionReason> RestrictionState::limitedReason() const {
  if (!latest_ || !latest_->connected) return std::nullopt;
  // The user's word on this network goes before what the network says of itself.
  const auto mark = networkMarks_.markFor(latest_->identity.names());
  if (mark == NetworkMark::limited) return RestrictionReason::userMarked;
  // The plan's limit is the user's own setting too, so a network marked unlimited does not
  // lift it; it only silences what the network says of itself.
  if (planLimit_) return RestrictionReason::planLimit;
  if (mark) return std::nullopt;
  if (latest_->constrained) return RestrictionReason::lowDataMode;
  if (latest_->expensive && hotspotTrigger_) return RestrictionReason::hotspot;
  return std::nullopt;
}

void RestrictionState::openSession(RestrictionReason reason, bool manually) {
  lastIssuedID_ += 1;
  sessionID_ = lastIssuedID_;
  suspended_ = false;
  startedManually_ = manually;
  lastReason_ = reason;
}

void RestrictionState::endSession() {
  sessionID_.reset();
  lastReason_.reset();
  suspended_ = false;
  startedManually_ = false;
}

void RestrictionState::evaluate(Date now) {
  if (!latest_) return;
  if (!latest_->connected) {
    // A session survives the loss of the network; the grace period restarts on the next
    // free network.
    freeSince_.reset();
    return;
  }
  if (auto limited = limitedReason()) {
    freeSince_.reset();
    if (!sessionID_) openSession(*limited, false);
    // A suspended session stays suspended; a manual one takes the network's reason.
    lastReason_ = *limited;
    return;
  }
  if (!freeSince_) freeSince_ = now;
  if (!sessionID_) return;
  if (startedManually_) {
    lastReason_ = RestrictionReason::manual;
    // A session the user opened is not ended by a free network unless it was switched off.
    if (!suspended_) return;
  }
  if (now - *freeSince_ >= leaveGrace) endSession();
}

void RestrictionState::manualOn(Date) {
  if (sessionID_) {
    suspended_ = false;
    return;
  }
  openSession(limitedReason().value_or(RestrictionReason::manual), true);
  freeSince_.reset();
}

void RestrictionState::manualOff(Date) {
  if (!sessionID_) return;
  const bool freeOrUnknown = !latest_ || (latest_->connected && !limitedReason());
  if (freeOrUnknown) {
    endSession();
  } else {
    suspended_ = true;
  }
}

}  // namespace vantry
