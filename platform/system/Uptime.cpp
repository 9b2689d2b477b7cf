/*
 * Joins the monotonic clock's seconds and nanoseconds into one double: 2 s and 500000000 ns give
 * 2.5.
 */
#include "platform/system/Uptime.hpp"

#include <ctime>

namespace vantry {

double SystemUptime::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vantry
