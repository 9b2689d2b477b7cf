// Absolute time for the library: seconds since 1970 (UTC) as a double, and the
// injectable clocks every component reads "now" from. No logic reads a clock of its own.
#pragma once

#include <compare>

#include "support/Mutex.hpp"

namespace vantry {

// A moment: seconds since 00:00:00 UTC on 1 January 1970. Durations are plain doubles.
struct Date {
  double seconds = 0;

  constexpr Date() = default;
  constexpr explicit Date(double secondsSince1970) : seconds(secondsSince1970) {}

  constexpr auto operator<=>(const Date&) const = default;
  constexpr Date operator+(double duration) const { return Date(seconds + duration); }
  constexpr Date operator-(double duration) const { return Date(seconds - duration); }
  constexpr double operator-(Date other) const { return seconds - other.seconds; }
  constexpr Date& operator+=(double duration) { seconds += duration; return *this; }
};

// Source of the current moment. Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  Date now() const override;
};

// A clock that stands still until told to move; for tests and simulated replays.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date()) : now_(start) {}
  Date now() const override;
  void set(Date date);
  void advance(double seconds);

 private:
  mutable Mutex mutex_;
  Date now_ GUARDED_BY(mutex_);
};

}  // namespace vantry
