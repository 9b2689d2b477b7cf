#include "PolicyOwnership.hpp"

namespace vantry {

PolicyOwnership::PolicyOwnership(double staleAfter, ProcessStart processStart)
    : staleAfter_(staleAfter), processStart_(std::move(processStart)) {}

std::optional<PolicyHolder> PolicyOwnership::claim(const PolicyHolder& peer, double now) {
  // The process table is read outside the lock; a holder that changes meanwhile is
  // looked at again under it.
  std::optional<PolicyHolder> current = holder();
  std::optional<std::uint64_t> currentStart;
  if (current && !(*current == peer)) currentStart = processStart_(current->pid);
  std::optional<std::uint64_t> peerStart = processStart_(peer.pid);

  MutexLock lock(mutex_);
  if (held_ && !(held_->peer == peer)) {
    bool fresh = now - held_->lastPush < staleAfter_;
    // A holder that came after the look above has only just pushed: it runs.
    bool lookedAt = current && *current == held_->peer;
    bool running = !lookedAt || (currentStart && currentStart == held_->started);
    if (fresh && running) return held_->peer;
  }
  if (!held_ || !(held_->peer == peer)) held_ = Held{peer, peerStart, now};
  held_->lastPush = now;
  return std::nullopt;
}

std::optional<PolicyHolder> PolicyOwnership::holder() const {
  MutexLock lock(mutex_);
  if (!held_) return std::nullopt;
  return held_->peer;
}

}  // namespace vantry
