// The filter's per-flow memory around the flow gate: which flows are watched and for
// which application, which are paused by a hold, and which holds may still be resumed.
// Plain logic with no clock or lock; the extension's engine calls it under its one lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/FilterPolicy.hpp"
#include "filter/FlowGate.hpp"
#include "filter/FlowIDTable.hpp"
#include "filter/FlowIdentity.hpp"
#include "filter/TextHashMap.hpp"

namespace vantry {

// The answer for one data piece; `hold` carries the token of the hold.
struct PieceVerdict {
  using Kind = DataDecision::Kind;
  Kind kind = Kind::pass;
  double seconds = 0;       // hold only
  std::uint64_t token = 0;  // hold only
  // pass only: the bytes the application may still send before its bucket is in debt
  // (0 in debt); the largest value when it is not metered.
  std::uint64_t room = UINT64_MAX;

  static constexpr PieceVerdict hold(double seconds, std::uint64_t token) {
    return {Kind::hold, seconds, token, UINT64_MAX};
  }
  static constexpr PieceVerdict pass(std::uint64_t room = UINT64_MAX) { return {Kind::pass, 0, 0, room}; }
  static constexpr PieceVerdict drop() { return {Kind::drop, 0, 0, UINT64_MAX}; }
  static constexpr PieceVerdict allowRest() { return {Kind::allowRest, 0, 0, UINT64_MAX}; }

  // Equal in kind, hold length and token; `room` is a hint about the next piece.
  bool operator==(const PieceVerdict& other) const {
    return kind == other.kind && seconds == other.seconds && token == other.token;
  }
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
  // The same overrides, kept alive for use outside the owner's lock after a newer
  // policy replaces them (copying the pointer is cheap; copying the map is not).
  std::shared_ptr<const AppIDsByPath> sharedIDsByPath() const;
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
  // current overrides; a paused flow is never held again. The piece is metered by the
  // bucket of its direction, and a pass's room is that bucket's. Does not allocate for a
  // known application.
  std::optional<PieceVerdict> data(const FlowID& id, std::int64_t bytes, bool canHold,
                                   bool isQUIC, double now,
                                   FlowDirection direction = FlowDirection::inbound);
  // True iff the flow is watched and, under the current fresh policy, its every piece
  // would pass uncounted until another policy is set (see FlowGate); the flow is then
  // forgotten, as after allowRest, for its owner to let it through unwatched.
  bool releaseUntilNextPolicy(const FlowID& id, double now);
  // True iff `token` is the flow's unclaimed hold; claims it.
  bool claim(const FlowID& id, std::uint64_t token);
  // The flow was resumed; clears its paused mark if `token` is its latest hold.
  void resumed(const FlowID& id, std::uint64_t token);
  // One direction finished; the record goes once both have.
  void complete(const FlowID& id, bool inbound);

 private:
  // What a flow came from: its identity and opening app id, with what is derived from
  // the identity once (the path the overrides are keyed by and the id without an
  // override), so a piece needs one override look-up and builds no text. Flows of the
  // same source share one entry; it is freed when its last flow goes.
  struct Source {
    // What the first piece under the current policy worked out, kept while the gate's
    // generation is `generation` (a new policy changes it, and the overrides change only
    // with a policy): the override naming the source and the gate's entry for its app
    // id, so a piece makes no look-up by name. Both point outside the source, which
    // moves when sources_ grows. Generation 0: nothing kept.
    std::uint64_t generation = 0;
    const std::string* overrideID = nullptr;  // a text of policy_; null: no override
    FlowGate::AppEntry* entry = nullptr;
    std::optional<FlowIdentity> identity;
    std::string fixedID;
    std::string root;
    std::size_t rootHash = 0;  // TextHash of root
    std::string defaultID;
    std::string key;  // its key in sourceIndex_
    std::uint32_t flowCount = 0;
  };

  // One watched flow; small, so the per-piece look-up touches one table slot.
  struct FlowRecord {
    double lastSeen = 0;
    std::uint32_t source = 0;  // index into sources_
    bool inboundDone = false;
    bool outboundDone = false;
    bool paused = false;  // the flow is in paused_, which is then the only one to probe
  };

  // policy_->idsByPath as a flat table probed with a source's precomputed root hash; the
  // texts point into policy_, which is only replaced together with the table.
  struct OverrideSlot {
    std::size_t hash = 0;
    const std::string* path = nullptr;  // null: empty slot
    const std::string* appID = nullptr;
  };

  // The source's app id under the kept override; call entryFor first.
  static const std::string& appIDFor(const Source& source);
  // The gate's entry for the source's app id, worked out again after a policy change.
  FlowGate::AppEntry& entryFor(Source& source);
  const std::string* overrideFor(std::size_t hash, std::string_view root) const;
  void indexOverrides();
  std::uint32_t retainSource(const FlowFacts& facts, const std::optional<FlowIdentity>& identity);
  void releaseSource(std::uint32_t index);

  FlowGate gate_;
  std::shared_ptr<const FilterPolicy> policy_;  // absent before the first policy
  std::vector<OverrideSlot> overrides_;
  FlowIDTable<FlowRecord> flows_;
  std::vector<Source> sources_;
  std::vector<std::uint32_t> freeSources_;
  TextHashMap<std::uint32_t> sourceIndex_;
  FlowIDTable<std::uint64_t> claimable_;  // flow -> token of its unclaimed hold
  FlowIDTable<std::uint64_t> paused_;     // flow -> token of its latest hold, until resumed
  std::uint64_t nextToken_ = 0;
  double lastPrune_ = 0;
};

}  // namespace vantry
