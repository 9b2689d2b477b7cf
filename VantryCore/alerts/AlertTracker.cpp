/*
 * Keeps a sliding window of byte samples per app and compares its sum, then the day's total, with
 * thresholds multiplied by the escalation factor once per alert already raised. Both kinds of
 * alert share one level, so a burst alert also raises the next daily threshold. Samples must
 * arrive in time order per day, since a change of day in either direction clears everything.
 */
#include "alerts/AlertTracker.hpp"

#include <algorithm>
#include <cmath>

#include "support/Saturating.hpp"

namespace vantry {

namespace {

std::uint64_t saturatingPower(std::uint64_t base, long exponent) {
  std::uint64_t result = 1;
  for (long i = 0; i < exponent; ++i) {
    result = saturatingMultiply(result, base);
    if (result == kMaxBytes) break;  // stays saturated; no need to keep multiplying
  }
  return result;
}

// floor(window * bytes / gap) in double precision, clamped to the unsigned range
// (a double of 2^64 or more does not convert).
std::uint64_t bytesInsideWindow(std::uint64_t bytes, double window, double gap) {
  double counted = std::floor(window * static_cast<double>(bytes) / gap);
  // Written as a negation so that NaN also gives 0. With 600 bytes over a 60 s gap and a 10 s
  // window, 100 bytes count.
  if (!(counted > 0)) return 0;
  if (counted >= 18446744073709551616.0) return kMaxBytes;
  return static_cast<std::uint64_t>(counted);
}

}  // namespace

std::optional<UsageAlert> AlertTracker::record(const std::string& appID, std::uint64_t bytes,
                                               std::uint64_t todayBytes, Date at, double sampleGap,
                                               bool frontmost, const AlertThresholds& thresholds,
                                               const Calendar& calendar) {
  Date day = calendar.startOfDay(at);
  if (!currentDay_ || *currentDay_ != day) {
    samples_.clear();
    levels_.clear();
    dailyFired_.clear();
    currentDay_ = day;
  }

  auto levelEntry = levels_.find(appID);
  long level = levelEntry == levels_.end() ? 0 : levelEntry->second;
  std::uint64_t multiplier = saturatingMultiply(saturatingPower(thresholds.escalationFactor, level),
                                                frontmost ? thresholds.frontmostFactor : 1);

  if (thresholds.burstBytes > 0 && thresholds.windowSeconds > 0) {
    std::uint64_t counted = bytes;
    if (thresholds.windowSeconds < sampleGap) {
      counted = bytesInsideWindow(bytes, thresholds.windowSeconds, sampleGap);
    }
    std::vector<Sample> list;
    if (auto found = samples_.find(appID); found != samples_.end()) list = std::move(found->second);
    // A sample exactly one window old is dropped.
    std::erase_if(list, [&](const Sample& s) { return at - s.at >= thresholds.windowSeconds; });
    list.push_back(Sample{at, counted});

    std::uint64_t total = 0;
    for (const Sample& s : list) total = saturatingAdd(total, s.bytes);
    std::uint64_t threshold = saturatingMultiply(thresholds.burstBytes, multiplier);
    if (total >= threshold) {
      levels_[appID] = level + 1;
      // The bytes that raised this alert must not count towards the next one. Returning here skips
      // the daily check, which the next sample makes up for because todayBytes is cumulative.
      samples_.erase(appID);
      return UsageAlert{appID, AlertKind::burst, threshold, thresholds.windowSeconds};
    }
    samples_[appID] = std::move(list);
  }

  if (thresholds.dailyBytes > 0) {
    std::uint64_t threshold = saturatingMultiply(thresholds.dailyBytes, multiplier);
    // The level alone can give a threshold already alerted on, for instance after resetSession.
    // With a daily limit of 1000, factor 2 and 1000 already fired, the next becomes 2000.
    if (auto fired = dailyFired_.find(appID); fired != dailyFired_.end() && fired->second >= threshold) {
      threshold = saturatingMultiply(fired->second, thresholds.escalationFactor);
    }
    if (todayBytes >= threshold) {
      levels_[appID] = level + 1;
      dailyFired_[appID] = threshold;
      samples_.erase(appID);
      return UsageAlert{appID, AlertKind::daily, threshold, 0};
    }
  }
  return std::nullopt;
}

void AlertTracker::resetSession() {
  samples_.clear();
  levels_.clear();
}

}  // namespace vantry
