// A token bucket that slows one application to a fixed byte rate after a burst
// allowance. A plain value: no clock of its own (every operation takes `now`, seconds of
// monotonic uptime) and no lock; the owner serialises calls.
#pragma once

#include <cstdint>

namespace vantry {

struct SlowBucket {
  std::uint64_t capacity = 0;         // largest level, bytes
  std::uint64_t refillPerSecond = 0;  // bytes added per second
  double maxDebtSeconds = 0;          // how far below zero the level may fall, in seconds of refill
  double level = 0;                   // bytes; negative is debt
  double updated = 0;                 // the `now` of the last refill

  // A full bucket created at `now`.
  SlowBucket(std::uint64_t capacity, std::uint64_t refillPerSecond, double maxDebtSeconds,
             double now);

  // The level after refilling to `now`.
  double balance(double now);
  // Refills to `now`, then takes `bytes`; the level never sinks below
  // -(refillPerSecond * maxDebtSeconds).
  void spend(std::uint64_t bytes, double now);
  // Refills to `now`; how long the refill needs to bring the level back to zero (0 when
  // not in debt or when the bucket never refills).
  double secondsOfDebt(double now);
  // spend(bytes, now), then secondsOfDebt(now), refilling once.
  double spendForDebt(std::uint64_t bytes, double now);

  bool operator==(const SlowBucket&) const = default;

 private:
  // A clock that goes backwards neither drains nor refills.
  void refill(double now);
};

}  // namespace vantry
