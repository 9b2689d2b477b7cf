/*
 * Puts pieces of watched flows to the flow gate and turns its decisions into verdicts. A gated
 * flow with an app id gets a record in newFlow; data then finds that record, refreshes its
 * source's app id and gate entry if the policy changed, and asks the gate. A hold gets a token,
 * which either claim or a policy change that releases holds can use up, while the pause itself
 * lasts until resumed. Records share counted sources by index, so code that removes or replaces a
 * record must also release its source once.
 */
#include "filter/FilterFlows.hpp"

#include "filter/FlowRoot.hpp"

namespace vantry {
namespace {

// Distinct for every (fixedID, identity) pair: the parts are separated by a zero byte
// and the bundle id is marked present or absent.
std::string sourceKey(const std::string& fixedID, const std::optional<FlowIdentity>& identity) {
  // An absent bundle id leaves the key ending at the zero byte while an empty one adds 'b', so the
  // two never share a source.
  std::string key = fixedID;
  key += '\0';
  if (identity) {
    key += 'i';
    key += identity->executablePath;
    key += '\0';
    if (identity->bundleID) {
      key += 'b';
      key += *identity->bundleID;
    }
  }
  return key;
}

}  // namespace

const AppIDsByPath& FilterFlows::idsByPath() const {
  static const AppIDsByPath none;
  return policy_ ? policy_->idsByPath : none;
}

std::shared_ptr<const AppIDsByPath> FilterFlows::sharedIDsByPath() const {
  static const auto none = std::make_shared<const AppIDsByPath>();
  if (!policy_) return none;
  // This pointer shares ownership of the whole policy but points at the map inside it, so the map
  // outlives a later setPolicy for as long as a caller keeps it.
  return std::shared_ptr<const AppIDsByPath>(policy_, &policy_->idsByPath);
}

FilterFlows::PolicyChange FilterFlows::setPolicy(const FilterPolicy& policy, double now) {
  PolicyChange change;
  // The comparison needs the old policy, so it comes before policy_ is replaced. Released flows
  // stay in paused_ until resumed is called with their token.
  if (policy_ && FilterPolicy::releasesHolds(*policy_, policy)) {
    change.released.reserve(claimable_.size());
    claimable_.forEach([&](const FlowID& flow, std::uint64_t token) {
      change.released.push_back({flow, token});
    });
    claimable_.clear();
  }
  gate_.setPolicy(policy, now);
  // Override slots point into the old policy's texts, so the index must be rebuilt before any
  // look-up follows this assignment.
  policy_ = std::make_shared<const FilterPolicy>(policy);
  indexOverrides();
  change.status = gate_.status(now);
  return change;
}

void FilterFlows::indexOverrides() {
  overrides_.clear();
  const auto& ids = policy_->idsByPath;
  if (ids.empty()) return;
  // A power of two lets a mask replace the remainder, and at most half the slots fill, so a probe
  // always meets an empty one. Three paths give 8 slots: 2, 4, then 8, which is no longer below 6.
  std::size_t capacity = 2;
  while (capacity < ids.size() * 2) capacity *= 2;
  overrides_.resize(capacity);
  for (const auto& [path, appID] : ids) {
    std::size_t hash = TextHash{}(path);
    std::size_t i = hash & (capacity - 1);
    while (overrides_[i].path != nullptr) i = (i + 1) & (capacity - 1);
    overrides_[i] = OverrideSlot{hash, &path, &appID};
  }
}

const std::string* FilterFlows::overrideFor(std::size_t hash, std::string_view root) const {
  if (overrides_.empty()) return nullptr;
  std::size_t mask = overrides_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const OverrideSlot& slot = overrides_[i];
    if (slot.path == nullptr) return nullptr;
    if (slot.hash == hash && *slot.path == root) return slot.appID;
  }
}

std::uint32_t FilterFlows::retainSource(const FlowFacts& facts,
                                        const std::optional<FlowIdentity>& identity) {
  std::string key = sourceKey(*facts.appID, identity);
  if (auto it = sourceIndex_.find(key); it != sourceIndex_.end()) {
    ++sources_[it->second].flowCount;
    return it->second;
  }
  Source source;
  source.identity = identity;
  source.fixedID = *facts.appID;
  if (identity) {
    source.root = FlowRoot::root(identity->executablePath);
    source.rootHash = TextHash{}(source.root);
    source.defaultID = FlowRoot::defaultAppID(identity->executablePath, identity->bundleID);
  }
  source.key = key;
  source.flowCount = 1;
  std::uint32_t index;
  // Freed slots are reused and the vector never shrinks, so indexes held by other records stay
  // valid.
  if (!freeSources_.empty()) {
    index = freeSources_.back();
    freeSources_.pop_back();
    sources_[index] = std::move(source);
  } else {
    index = static_cast<std::uint32_t>(sources_.size());
    sources_.push_back(std::move(source));
  }
  sourceIndex_.emplace(std::move(key), index);
  return index;
}

void FilterFlows::releaseSource(std::uint32_t index) {
  Source& source = sources_[index];
  if (--source.flowCount > 0) return;
  // The key is stored in the source itself, so the index entry must go before the source is reset.
  sourceIndex_.erase(source.key);
  source = Source{};
  freeSources_.push_back(index);
}

NewFlowDecision FilterFlows::newFlow(const FlowID& id, const FlowFacts& facts,
                                     const std::optional<FlowIdentity>& identity, double now) {
  NewFlowDecision decision = gate_.newFlow(facts, now);
  if (now < lastPrune_ || now - lastPrune_ >= pruneEvery) {
    flows_.eraseIf([&](const FlowID&, const FlowRecord& record) {
      // If the clock went backwards the difference is negative and the flow is kept. Forgetting a
      // record leaves its paused_ entry, which a re-opened flow picks up again.
      if (now - record.lastSeen < idleForget) return false;
      releaseSource(record.source);
      return true;
    });
    lastPrune_ = now;
  }
  if (decision == NewFlowDecision::gate && facts.appID) {
    // Retain first: when the flow replaces a record of the same source, releasing the
    // old one must not free the entry about to be used.
    std::uint32_t source = retainSource(facts, identity);
    if (FlowRecord* old = flows_.find(id)) releaseSource(old->source);
    // A re-opened identifier keeps the pause of its earlier record until it is resumed.
    flows_.insertOrAssign(id, FlowRecord{now, source, false, false, paused_.contains(id)});
  }
  return decision;
}

const std::string& FilterFlows::appIDFor(const Source& source) {
  if (!source.identity) return source.fixedID;
  return source.overrideID ? *source.overrideID : source.defaultID;
}

FlowGate::AppEntry& FilterFlows::entryFor(Source& source) {
  // The generation tells whether the kept values are current; a null overrideID cannot, because it
  // also means that no override applies.
  if (source.generation != gate_.generation()) {
    source.overrideID = source.identity ? overrideFor(source.rootHash, source.root) : nullptr;
    source.entry = &gate_.entryFor(appIDFor(source));
    source.generation = gate_.generation();
  }
  return *source.entry;
}

std::optional<PieceVerdict> FilterFlows::data(const FlowID& id, std::int64_t bytes,
                                              bool canHold, bool isQUIC, double now,
                                              FlowDirection direction) {
  FlowRecord* record = flows_.find(id);
  if (!record) return std::nullopt;
  bool mayHold = canHold && !record->paused;
  DataDecision decision = DataDecision::allowRest();
  std::uint64_t room = UINT64_MAX;
  if (gate_.isActive(now)) {
    // Checked first so that no entry is made while nothing is metered.
    Source& source = sources_[record->source];
    FlowGate::AppEntry& entry = entryFor(source);
    const std::string& appID = appIDFor(source);
    decision = gate_.data(appID, entry, bytes, mayHold, isQUIC, now, direction);
    const SlowBucket* bucket = FlowGate::meteringBucket(entry, direction);
    // A level of 1500 gives room 1500, while -200 gives 0 instead of reaching the unsigned cast.
    if (bucket && entry.choice == AppChoice::slow && !gate_.passesUntilNextPolicy(appID, entry)) {
      room = bucket->level > 0 ? static_cast<std::uint64_t>(bucket->level) : 0;
    }
  }
  switch (decision.kind) {
    case DataDecision::Kind::pass:
      record->lastSeen = now;
      return PieceVerdict::pass(room);
    case DataDecision::Kind::drop:
    case DataDecision::Kind::allowRest:
      // The source is released first because erasing the flow ends the record that holds its
      // index. Later pieces of this flow then get no verdict.
      releaseSource(record->source);
      flows_.erase(id);
      return decision.kind == DataDecision::Kind::drop ? PieceVerdict::drop()
                                                       : PieceVerdict::allowRest();
    case DataDecision::Kind::hold:
      break;
  }
  record->lastSeen = now;
  record->paused = true;
  // Counting starts at 1, so the default token 0 never names a hold. The same token goes into both
  // tables because claiming a hold and ending its pause are separate steps.
  std::uint64_t token = ++nextToken_;
  claimable_.insertOrAssign(id, token);
  paused_.insertOrAssign(id, token);
  return PieceVerdict::hold(decision.seconds, token);
}

bool FilterFlows::releaseUntilNextPolicy(const FlowID& id, double now) {
  FlowRecord* record = flows_.find(id);
  if (!record || record->paused || !gate_.isActive(now)) return false;
  Source& source = sources_[record->source];
  // This must run before appIDFor, which reads the override it refreshes.
  FlowGate::AppEntry& entry = entryFor(source);
  if (!gate_.passesUntilNextPolicy(appIDFor(source), entry)) return false;
  releaseSource(record->source);
  flows_.erase(id);
  return true;
}

bool FilterFlows::claim(const FlowID& id, std::uint64_t token) {
  const std::uint64_t* held = claimable_.find(id);
  // Matching the token rejects a late claim: once hold 5 has replaced hold 4 on this flow, token 4
  // fails.
  if (held == nullptr || *held != token) return false;
  claimable_.erase(id);
  return true;
}

void FilterFlows::resumed(const FlowID& id, std::uint64_t token) {
  const std::uint64_t* held = paused_.find(id);
  if (held == nullptr || *held != token) return;
  paused_.erase(id);
  // The record may already be gone, for example when both directions completed during the pause;
  // the paused_ entry is cleared either way.
  if (FlowRecord* record = flows_.find(id)) record->paused = false;
}

void FilterFlows::complete(const FlowID& id, bool inbound) {
  FlowRecord* record = flows_.find(id);
  if (!record) return;
  (inbound ? record->inboundDone : record->outboundDone) = true;
  // Repeating the same direction only sets its flag again, so the source is not released twice.
  if (record->inboundDone && record->outboundDone) {
    releaseSource(record->source);
    flows_.erase(id);
  }
}

}  // namespace vantry
