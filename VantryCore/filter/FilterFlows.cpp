#include "filter/FilterFlows.hpp"

#include <iterator>

#include "filter/FlowRoot.hpp"

namespace vantry {

const AppIDsByPath& FilterFlows::idsByPath() const {
  static const AppIDsByPath none;
  return policy_ ? policy_->idsByPath : none;
}

FilterFlows::PolicyChange FilterFlows::setPolicy(const FilterPolicy& policy, double now) {
  PolicyChange change;
  if (FilterPolicy::releasesHolds(policy_, policy)) {
    change.released.reserve(claimable_.size());
    for (const auto& [flow, token] : claimable_) change.released.push_back({flow, token});
    claimable_.clear();
  }
  gate_.setPolicy(policy, now);
  policy_ = policy;
  overrides_.clear();
  overrides_.reserve(policy.idsByPath.size());
  for (const auto& [path, appID] : policy.idsByPath) overrides_.emplace(path, appID);
  change.status = gate_.status(now);
  return change;
}

NewFlowDecision FilterFlows::newFlow(const FlowID& id, const FlowFacts& facts,
                                     const std::optional<FlowIdentity>& identity, double now) {
  NewFlowDecision decision = gate_.newFlow(facts, now);
  if (now < lastPrune_ || now - lastPrune_ >= pruneEvery) {
    std::erase_if(flows_, [now](const auto& entry) {
      return now - entry.second.lastSeen >= idleForget;
    });
    lastPrune_ = now;
  }
  if (decision == NewFlowDecision::gate && facts.appID) {
    FlowRecord record;
    record.identity = identity;
    record.fixedID = *facts.appID;
    record.lastSeen = now;
    if (identity) {
      record.root = FlowRoot::root(identity->executablePath);
      record.defaultID = FlowRoot::defaultAppID(identity->executablePath, identity->bundleID);
    }
    flows_.insert_or_assign(id, std::move(record));
  }
  return decision;
}

std::string_view FilterFlows::appIDFor(const FlowRecord& record) const {
  if (!record.identity) return record.fixedID;
  if (auto it = overrides_.find(std::string_view(record.root)); it != overrides_.end()) {
    return it->second;
  }
  return record.defaultID;
}

std::optional<PieceVerdict> FilterFlows::data(const FlowID& id, std::int64_t bytes,
                                              bool canHold, bool isQUIC, double now) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return std::nullopt;
  FlowRecord& record = it->second;
  bool mayHold = canHold && !paused_.contains(id);
  DataDecision decision = gate_.data(appIDFor(record), bytes, mayHold, isQUIC, now);
  switch (decision.kind) {
    case DataDecision::Kind::pass:
      record.lastSeen = now;
      return PieceVerdict::pass();
    case DataDecision::Kind::drop:
      flows_.erase(it);
      return PieceVerdict::drop();
    case DataDecision::Kind::allowRest:
      flows_.erase(it);
      return PieceVerdict::allowRest();
    case DataDecision::Kind::hold:
      break;
  }
  record.lastSeen = now;
  std::uint64_t token = ++nextToken_;
  claimable_.insert_or_assign(id, token);
  paused_.insert_or_assign(id, token);
  return PieceVerdict::hold(decision.seconds, token);
}

bool FilterFlows::claim(const FlowID& id, std::uint64_t token) {
  auto it = claimable_.find(id);
  if (it == claimable_.end() || it->second != token) return false;
  claimable_.erase(it);
  return true;
}

void FilterFlows::resumed(const FlowID& id, std::uint64_t token) {
  auto it = paused_.find(id);
  if (it != paused_.end() && it->second == token) paused_.erase(it);
}

void FilterFlows::complete(const FlowID& id, bool inbound) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  FlowRecord& record = it->second;
  (inbound ? record.inboundDone : record.outboundDone) = true;
  if (record.inboundDone && record.outboundDone) flows_.erase(it);
}

}  // namespace vantry
