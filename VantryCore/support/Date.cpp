/*
 * Reads the system clock, and a settable clock whose moment is read and changed under one mutex.
 */
#include "support/Date.hpp"

#include <chrono>

namespace vantry {

Date SystemClock::now() const {
  using namespace std::chrono;
  // The double-based duration keeps fractions of a second.
  return Date(duration<double>(system_clock::now().time_since_epoch()).count());
}

Date ManualClock::now() const {
  MutexLock lock(mutex_);
  return now_;
}

void ManualClock::set(Date date) {
  MutexLock lock(mutex_);
  now_ = date;
}

void ManualClock::advance(double seconds) {
  MutexLock lock(mutex_);
  now_ += seconds;
}

}  // namespace vantry
