/*
 * Keeps the latest block with the last two times and divides on demand: 3000 bytes over 2 seconds
 * give 1500 per second.
 */
#include "restriction/RateTracker.hpp"

namespace vantry {

void RateTracker::record(std::map<std::string, std::uint64_t> bytesByApp, Date at) {
  previousAt_ = latestAt_;
  latestAt_ = at;
  latest_ = std::move(bytesByApp);
}

std::map<std::string, double> RateTracker::bytesPerSecond() const {
  std::map<std::string, double> rates;
  if (!previousAt_ || !latestAt_) return rates;
  const double interval = *latestAt_ - *previousAt_;
  // Written as a negation so that a NaN interval also returns before the division.
  if (!(interval > 0)) return rates;
  for (const auto& [id, bytes] : latest_) rates.emplace(id, static_cast<double>(bytes) / interval);
  return rates;
}

}  // namespace vantry
