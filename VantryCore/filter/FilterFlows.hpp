// The filter's per-flow memory around the flow gate: which flows are watched and for
// which application, which are paused by a hold, and which holds may still be resumed.
// Plain logic with no clock or lock; the extension's engine calls it under its one lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/FilterPolicy.hpp"
#include "filter/FlowGate.hpp"
#include "filter/FlowIdentity.hpp"
#include "filter/TextHashMap.hpp"

namespace vantry {

// The operating system's 16-byte identifier (UUID) of a flow.
using FlowID = std::array<std::uint8_t, 16>;

struct FlowIDHash {
  std::size_t operator()(const FlowID& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.data(), 8);
    std::memcpy(&low, id.data() + 8, 8);
    std::uint64_t h = (high ^ (low * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

// The answer for one data piece; `hold` carries the token of the hold.
struct PieceVerdict {
  using Kind = DataDecision::Kind;
  Kind kind = Kind::pass;
  double seconds = 0;       // hold only
  std::uint64_t token = 0;  // hold only

  static constexpr PieceVerdict hold(double seconds, std::uint64_t token) {
    return {Kind::hold, seconds, token};
  }
  static constexpr PieceVerdict pass() { return {Kind::pass, 0, 0}; }
  static constexpr PieceVerdict drop() { return {Kind::drop, 0, 0}; }
  static constexpr PieceVerdict allowRest() { return {Kind::allowRest, 0, 0}; }

  bool operator==(const PieceVerdict&) const = default;
};

// A hold that a policy change made pointless; its owner resumes the flow.
struct ReleasedHold {
  FlowID flow{};
  std::uint64_t token = 0;
  bool operator==(const ReleasedHold&) const = default;
};

class FilterFlows {
 public:
  static constexpr double idleForget = 3600;  // a watched flow idle this long is forgotten
  static constexpr double pruneEvery = 30;    // how often the forgetting runs

  struct PolicyChange {
    FilterStatus status;
    std::vector<ReleasedHold> released;  // in no particular order
  };

  bool isActive(double now) const { return gate_.isActive(now); }
  // The current policy's overrides; empty before the first policy.
  const AppIDsByPath& idsByPath() const;
  std::size_t pendingCount() const { return claimable_.size(); }
  bool isPaused(const FlowID& id) const { return paused_.contains(id); }
  bool isWatched(const FlowID& id) const { return flows_.contains(id); }
  std::size_t watchedCount() const { return flows_.size(); }
  const FlowGate& gate() const { return gate_; }

  // Sets the policy; when it releases holds, every claimable hold is handed back once.
  PolicyChange setPolicy(const FilterPolicy& policy, double now);
  FilterStatus status(double now) { return gate_.status(now); }

  // Asks the gate; a gated flow with an app id becomes watched. Forgets idle flows at
  // most every 30 s (or when `now` went backwards).
  NewFlowDecision newFlow(const FlowID& id, const FlowFacts& facts,
                          const std::optional<FlowIdentity>& identity, double now);
  // Absent for a flow that is not watched. The app id is worked out afresh under the
  // current overrides; a paused flow is never held again. Does not allocate for a known
  // application.
  std::optional<PieceVerdict> data(const FlowID& id, std::int64_t bytes, bool canHold,
                                   bool isQUIC, double now);
  // True iff `token` is the flow's unclaimed hold; claims it.
  bool claim(const FlowID& id, std::uint64_t token);
  // The flow was resumed; clears its paused mark if `token` is its latest hold.
  void resumed(const FlowID& id, std::uint64_t token);
  // One direction finished; the record goes once both have.
  void complete(const FlowID& id, bool inbound);

 private:
  struct FlowRecord {
    std::optional<FlowIdentity> identity;
    std::string fixedID;  // the app id when the flow opened
    double lastSeen = 0;
    bool inboundDone = false;
    bool outboundDone = false;
    // Derived from the identity once, so a piece needs one override look-up and no
    // text building: the path the overrides are keyed by, and the id without one.
    std::string root;
    std::string defaultID;
  };

  std::string_view appIDFor(const FlowRecord& record) const;

  FlowGate gate_;
  std::optional<FilterPolicy> policy_;
  TextHashMap<std::string> overrides_;  // policy_->idsByPath, hashed for the piece path
  std::unordered_map<FlowID, FlowRecord, FlowIDHash> flows_;
  std::unordered_map<FlowID, std::uint64_t, FlowIDHash> claimable_;
  std::unordered_map<FlowID, std::uint64_t, FlowIDHash> paused_;
  std::uint64_t nextToken_ = 0;
  double lastPrune_ = 0;
};

}  // namespace vantry
