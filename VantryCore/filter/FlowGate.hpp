// The filter's decisions: holds the current policy, one token bucket per metered
// application, and answers what to do with a new flow and with one data piece. Plain
// logic with no clock or lock of its own; the owner (the flow table) serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filter/FilterPolicy.hpp"
#include "filter/SlowBucket.hpp"
#include "filter/TextHashMap.hpp"

namespace vantry {

// What the filter knows about a new flow.
struct FlowFacts {
  std::optional<std::string> appID;  // absent when the source could not be identified
  bool isAppleService = false;       // an operating-system service, not a user-facing app
  bool isNetworkExtension = false;   // the source is itself a system extension
  bool remoteIsLocal = false;        // local network, loopback, link-local or multicast
  bool isQUIC = false;               // UDP to remote port 443

  bool operator==(const FlowFacts&) const = default;
};

// The direction of a data piece: inbound is a download, outbound an upload.
enum class FlowDirection { inbound, outbound };

// allow: let the whole flow through unwatched; gate: watch both directions; refuse: drop.
enum class NewFlowDecision { allow, gate, refuse };

// The answer for one data piece of a watched flow.
struct DataDecision {
  enum class Kind { hold, pass, drop, allowRest };
  Kind kind = Kind::pass;
  double seconds = 0;  // only for hold: pause the flow, resume after this long

  static constexpr DataDecision hold(double seconds) { return {Kind::hold, seconds}; }
  static constexpr DataDecision pass() { return {Kind::pass, 0}; }
  static constexpr DataDecision drop() { return {Kind::drop, 0}; }
  static constexpr DataDecision allowRest() { return {Kind::allowRest, 0}; }

  bool operator==(const DataDecision&) const = default;
};

class FlowGate {
 public:
  // What the gate keeps per application, so that a piece costs one look-up: the
  // policy's choice (an unlisted application is metered like a slowed one) and the
  // buckets (absent until `data` meters the application). `bucket` meters downloads, and
  // uploads too while no upload rate applies; `uploadBucket` meters uploads when one does.
  struct AppEntry {
    AppChoice choice = AppChoice::slow;
    std::optional<SlowBucket> bucket;
    std::optional<SlowBucket> uploadBucket;
    std::optional<AppRate> rate;  // the application's own figures from the policy
  };

  static constexpr double staleAfter = 30.0;  // a policy older than this is ignored
  static constexpr double maxHold = 10.0;
  // Short enough that a slowed flow moves every few milliseconds, as a shaper would.
  static constexpr double minHold = 0.01;
  static constexpr std::uint64_t pieceBytes = 16'384;  // peek size and largest judged piece
  static constexpr std::uint64_t smallestPiece = 2'048;  // smallest peek near a bucket's end
  static constexpr double bucketDebtSeconds = 10.0;    // each bucket's maxDebtSeconds

  // True iff an active policy was set no later than `now` and at most 30 s before it.
  bool isActive(double now) const {
    return policy_ && policy_->active && policyAt_ <= now && now - policyAt_ <= staleAfter;
  }
  // An inactive policy forgets every bucket and time entry; an application whose burst or
  // rate of a direction changes loses that direction's bucket, the others keep theirs.
  void setPolicy(const FilterPolicy& policy, double now);
  // The recently slowed and blocked applications; forgets entries older than 15 s and 5 s.
  FilterStatus status(double now);

  NewFlowDecision newFlow(const FlowFacts& facts, double now);
  // Judges one piece of `bytes` (negative counts as 0) going in `direction`, against the
  // bucket of that direction. A piece is held only when `canHold`; otherwise a metered
  // application in debt is passed (and still counted as slowed). Allocates only when it
  // creates a bucket or a time entry.
  DataDecision data(std::string_view appID, std::int64_t bytes, bool canHold, bool isQUIC,
                    double now, FlowDirection direction = FlowDirection::inbound);
  // The same for a caller that keeps the application's entry between pieces: `entry` is
  // `entryFor(appID)`, taken while `generation()` was what it is now.
  DataDecision data(std::string_view appID, AppEntry& entry, std::int64_t bytes, bool canHold,
                    bool isQUIC, double now, FlowDirection direction = FlowDirection::inbound);
  // The bucket that meters the entry's pieces in `direction`; null before the first one.
  static const SlowBucket* meteringBucket(const AppEntry& entry, FlowDirection direction) {
    if (direction == FlowDirection::outbound && entry.uploadBucket) return &*entry.uploadBucket;
    return entry.bucket ? &*entry.bucket : nullptr;
  }
  // True iff, under the current policy, every piece of the application passes uncounted
  // until another policy is set: it is allowed, or it is the front application.
  bool passesUntilNextPolicy(std::string_view appID, const AppEntry& entry) const {
    return entry.choice == AppChoice::allow || (entry.choice == AppChoice::slow && isFront(appID));
  }
  // The application's entry, made empty when missing (an empty entry answers like a
  // missing one). Its address holds until the generation changes.
  AppEntry& entryFor(std::string_view appID);
  // Changes with every policy set, which replaces every entry; never 0.
  std::uint64_t generation() const { return generation_; }

  const std::optional<FilterPolicy>& policy() const { return policy_; }
  double policyAt() const { return policyAt_; }
  // The application's (download) bucket as it was last stored; absent when it has none.
  std::optional<SlowBucket> bucket(std::string_view appID) const;
  // Its upload bucket; absent when it has none (uploads share `bucket`, or none was sent).
  std::optional<SlowBucket> uploadBucket(std::string_view appID) const;

 private:
  bool isFront(std::string_view appID) const;
  // The bucket a piece in `direction` spends from, made full at `now` when missing.
  SlowBucket& bucketFor(AppEntry& entry, FlowDirection direction, double now);
  static void note(TextHashMap<double>& times, std::string_view appID, double now);

  std::optional<FilterPolicy> policy_;
  double policyAt_ = 0;
  std::uint64_t generation_ = 1;
  // Node-based, so an entry stays where it is when others are added; only setPolicy
  // removes entries (by replacing the map).
  TextHashMap<AppEntry> apps_;
  TextHashMap<double> lastHeld_;     // when each application was last found in debt
  TextHashMap<double> lastRefused_;  // when each was last refused or dropped as blocked
};

}  // namespace vantry
