// The filter's time: seconds of monotonic system uptime as a double, behind an
// interface so tests step it. Implementations are safe from any thread.
#pragma once

#include <atomic>

namespace vantry {

class UptimeClock {
 public:
  virtual ~UptimeClock() = default;
  virtual double now() const = 0;
};

// CLOCK_MONOTONIC.
class SystemUptime final : public UptimeClock {
 public:
  double now() const override;
};

// Stands still until told to move.
class ManualUptime final : public UptimeClock {
 public:
  explicit ManualUptime(double start = 1000) : now_(start) {}
  double now() const override { return now_.load(); }
  void set(double seconds) { now_.store(seconds); }
  void advance(double seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<double> now_;
};

}  // namespace vantry
