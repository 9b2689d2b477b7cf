/*
 * Keeps a byte level that is first brought up to `now` and then read or lowered. Spending may push
 * it below zero, and that debt divided by the refill rate is the wait in seconds.
 */
#include "filter/SlowBucket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantry {

SlowBucket::SlowBucket(std::uint64_t capacity, std::uint64_t refillPerSecond,
                       double maxDebtSeconds, double now)
    : capacity(capacity),
      refillPerSecond(refillPerSecond),
      maxDebtSeconds(maxDebtSeconds),
      level(static_cast<double>(capacity)),
      updated(now) {}

void SlowBucket::refill(double now) {
  // The negated test also returns early for a NaN `now`, which would otherwise spoil the level.
  if (!(updated < now)) return;
  level = std::min(level + (now - updated) * static_cast<double>(refillPerSecond),
                   static_cast<double>(capacity));
  updated = now;
}

double SlowBucket::balance(double now) {
  refill(now);
  return level;
}

void SlowBucket::spend(std::uint64_t bytes, double now) { spendForDebt(bytes, now); }

double SlowBucket::spendForDebt(std::uint64_t bytes, double now) {
  refill(now);
  // At 1000 bytes a second and 5 seconds of debt the floor is -5000. Infinite debt is handled
  // apart because a zero rate times infinity is NaN.
  double floor = std::isfinite(maxDebtSeconds)
                     ? -(static_cast<double>(refillPerSecond) * maxDebtSeconds)
                     : -std::numeric_limits<double>::infinity();
  level = std::max(level - static_cast<double>(bytes), floor);
  // A level of -3000 at 1000 bytes a second gives 3 seconds.
  if (level < 0 && refillPerSecond != 0) return -level / static_cast<double>(refillPerSecond);
  return 0;
}

double SlowBucket::secondsOfDebt(double now) {
  refill(now);
  if (level < 0 && refillPerSecond != 0) return -level / static_cast<double>(refillPerSecond);
  return 0;
}

}  // namespace vantry
