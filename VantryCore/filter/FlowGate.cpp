/*
 * Decides what happens to new flows and to their data pieces under the policy last set. setPolicy
 * rebuilds the per-application entries and carries over buckets whose figures are unchanged; data
 * finds or creates the bucket for a piece's direction, spends from it and turns debt into a hold;
 * newFlow only consults buckets that data has made. Both note the time an application was slowed
 * or refused, and status reads and prunes those notes. Without an active, fresh policy, flows and
 * pieces are let through.
 */
#include "filter/FlowGate.hpp"

#include <algorithm>

namespace vantry {
namespace {

constexpr double slowedFor = 15.0;
constexpr double blockedFor = 5.0;

// Prunes while it collects. The window is half open: with 15 s, a time of 100 is still listed at
// 114.9 and erased at 115. The sort is needed because a hash map has no useful order.
std::vector<std::string> recentIDs(TextHashMap<double>& times, double now, double window) {
  std::vector<std::string> ids;
  for (auto it = times.begin(); it != times.end();) {
    if (now - it->second >= window) {
      it = times.erase(it);
    } else {
      ids.push_back(it->first);
      ++it;
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

void FlowGate::setPolicy(const FilterPolicy& policy, double now) {
  const bool keepBuckets = policy.active;
  if (!policy.active) {
    lastHeld_.clear();
    lastRefused_.clear();
  }
  TextHashMap<AppEntry> apps;
  apps.reserve(policy.choices.size() + policy.rates.size());
  for (const auto& [appID, choice] : policy.choices) apps[appID].choice = choice;
  for (const auto& [appID, rate] : policy.rates) apps[appID].rate = rate;
  // Made here so that entryFor allocates only for an application about to be metered.
  if (policy.frontAppID) apps[*policy.frontAppID];
  if (keepBuckets) {
    // Applications the new policy does not list keep their buckets too, in a fresh entry whose
    // choice is `slow`; otherwise each policy push would hand them a full burst again.
    for (auto& [appID, entry] : apps_) {
      // A bucket is kept only while its figures are still the ones the application gets.
      const std::uint64_t burst = policy.burstFor(appID);
      if (entry.bucket && entry.bucket->capacity == burst &&
          entry.bucket->refillPerSecond == policy.rateFor(appID)) {
        apps[appID].bucket = entry.bucket;
      }
      const std::optional<std::uint64_t> upload = policy.uploadRateFor(appID);
      // When no upload rate applies any more, this bucket is dropped and uploads spend from the
      // shared one.
      if (entry.uploadBucket && upload && entry.uploadBucket->capacity == burst &&
          entry.uploadBucket->refillPerSecond == *upload) {
        apps[appID].uploadBucket = entry.uploadBucket;
      }
    }
  }
  // Destroys the old entries, so references from entryFor end here; the new generation below tells
  // callers that keep one to fetch it again.
  apps_ = std::move(apps);
  policy_ = policy;
  policyAt_ = now;
  ++generation_;
}

FilterStatus FlowGate::status(double now) {
  FilterStatus status;
  status.slowed = recentIDs(lastHeld_, now, slowedFor);
  status.blocked = recentIDs(lastRefused_, now, blockedFor);
  return status;
}

bool FlowGate::isFront(std::string_view appID) const {
  return policy_ && policy_->frontAppID && *policy_->frontAppID == appID;
}

void FlowGate::note(TextHashMap<double>& times, std::string_view appID, double now) {
  // Looks up first, so the key text is built only for an application not yet noted.
  if (auto it = times.find(appID); it != times.end()) {
    it->second = now;
  } else {
    times.emplace(std::string(appID), now);
  }
}

NewFlowDecision FlowGate::newFlow(const FlowFacts& facts, double now) {
  if (!isActive(now) || !facts.appID) return NewFlowDecision::allow;
  // Checked before the choices, so a block does not reach these flows.
  if (facts.isAppleService || facts.isNetworkExtension || facts.remoteIsLocal) {
    return NewFlowDecision::allow;
  }
  const std::string& appID = *facts.appID;
  auto app = apps_.find(appID);
  AppEntry* entry = app == apps_.end() ? nullptr : &app->second;
  switch (entry ? entry->choice : AppChoice::slow) {
    case AppChoice::allow:
      // Gated rather than let through for good, so that its pieces still come to `data` and a
      // later policy can act on them.
      return NewFlowDecision::gate;
    case AppChoice::block:
      note(lastRefused_, appID, now);
      return NewFlowDecision::refuse;
    case AppChoice::slow:
      break;
  }
  // Other flows are slowed piece by piece in `data`; only QUIC flows can be refused for debt, and
  // never those of the front application.
  if (!facts.isQUIC || isFront(appID)) return NewFlowDecision::gate;
  // Only `data` makes buckets: a QUIC flow of an application that has sent nothing yet
  // has nothing to be refused for.
  if (!entry || (!entry->bucket && !entry->uploadBucket)) return NewFlowDecision::gate;
  // In debt either way: a new flow would only add to what is already over its rate.
  const double downloadDebt = entry->bucket ? entry->bucket->secondsOfDebt(now) : 0;
  const double uploadDebt = entry->uploadBucket ? entry->uploadBucket->secondsOfDebt(now) : 0;
  if (downloadDebt > 0 || uploadDebt > 0) {
    note(lastHeld_, appID, now);
    return NewFlowDecision::refuse;
  }
  return NewFlowDecision::gate;
}

FlowGate::AppEntry& FlowGate::entryFor(std::string_view appID) {
  if (auto it = apps_.find(appID); it != apps_.end()) return it->second;
  return apps_.emplace(std::string(appID), AppEntry{}).first->second;
}

DataDecision FlowGate::data(std::string_view appID, std::int64_t bytes, bool canHold,
                            bool isQUIC, double now, FlowDirection direction) {
  // Checked before entryFor, so no entry is made while nothing is metered.
  if (!isActive(now)) return DataDecision::allowRest();
  return data(appID, entryFor(appID), bytes, canHold, isQUIC, now, direction);
}

SlowBucket& FlowGate::bucketFor(AppEntry& entry, FlowDirection direction, double now) {
  // Needs a policy to be set, which the isActive check in `data` ensures. The fallbacks must match
  // burstFor, rateFor and uploadRateFor, because setPolicy compares kept buckets with those. With
  // a global burst of 50,000,000, a rate of 15,000 and an own upload rate of 5,000, both buckets
  // hold 50,000,000 but refill at 15,000 and 5,000.
  const AppRate* own = entry.rate ? &*entry.rate : nullptr;
  const std::uint64_t burst = own && own->burstBytes ? *own->burstBytes : policy_->burstBytes;
  if (direction == FlowDirection::outbound) {
    const std::optional<std::uint64_t> upload =
        own && own->uploadBytesPerSecond ? own->uploadBytesPerSecond : policy_->uploadBytesPerSecond;
    if (upload) {
      if (!entry.uploadBucket) entry.uploadBucket.emplace(burst, *upload, bucketDebtSeconds, now);
      return *entry.uploadBucket;
    }
  }
  if (!entry.bucket) {
    entry.bucket.emplace(burst, own && own->slowBytesPerSecond ? *own->slowBytesPerSecond : policy_->slowBytesPerSecond,
                         bucketDebtSeconds, now);
  }
  return *entry.bucket;
}

DataDecision FlowGate::data(std::string_view appID, AppEntry& entry, std::int64_t bytes,
                            bool canHold, bool /*isQUIC*/, double now, FlowDirection direction) {
  if (!isActive(now)) return DataDecision::allowRest();
  switch (entry.choice) {
    case AppChoice::allow:
      return DataDecision::pass();
    case AppChoice::block:
      note(lastRefused_, appID, now);
      return DataDecision::drop();
    case AppChoice::slow:
      break;
  }
  if (isFront(appID)) return DataDecision::pass();
  SlowBucket& bucket = bucketFor(entry, direction, now);
  // A negative count becomes 0 first, since the cast would turn it into a huge unsigned number.
  double debt = bucket.spendForDebt(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0, now);
  if (debt > 0) {
    note(lastHeld_, appID, now);
    // The clamp lifts a debt of 0.003 s to a hold of 0.01 s. A piece that cannot be held falls
    // through and passes, though it is already noted as slowed.
    if (canHold) return DataDecision::hold(std::clamp(debt, minHold, maxHold));
  }
  return DataDecision::pass();
}

std::optional<SlowBucket> FlowGate::bucket(std::string_view appID) const {
  auto it = apps_.find(appID);
  if (it == apps_.end()) return std::nullopt;
  return it->second.bucket;
}

std::optional<SlowBucket> FlowGate::uploadBucket(std::string_view appID) const {
  auto it = apps_.find(appID);
  if (it == apps_.end()) return std::nullopt;
  return it->second.uploadBucket;
}

}  // namespace vantry
