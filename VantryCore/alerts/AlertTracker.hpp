// Raises burst and daily usage alerts from each app's byte deltas, raising an app's
// thresholds after every alert it gets; all state starts over on each calendar day.
// A plain value owned by one caller (the pipeline); not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alerts/AlertThresholds.hpp"
#include "alerts/UsageAlert.hpp"
#include "support/Calendar.hpp"
#include "support/Date.hpp"

namespace vantry {

class AlertTracker {
 public:
  struct Sample {
    Date at;
    std::uint64_t bytes = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
  };

  AlertTracker() = default;

  // Feeds one app's sample: `bytes` since the previous sample, `todayBytes` the app's
  // total for the day including this sample, `sampleGap` the seconds the sample covers.
  // Returns at most one alert (a burst alert wins over a daily one). Days are those of
  // `calendar`; the first sample of a new day clears all state first.
  std::optional<UsageAlert> record(const std::string& appID, std::uint64_t bytes,
                                   std::uint64_t todayBytes, Date at, double sampleGap,
                                   bool frontmost, const AlertThresholds& thresholds,
                                   const Calendar& calendar);

  // Empties the burst windows and the escalation levels; keeps today's daily thresholds.
  void resetSession();

  // Each app's recent samples inside its burst window.
  const std::map<std::string, std::vector<Sample>>& samples() const { return samples_; }
  // Alerts raised per app since the last reset (absent apps: 0).
  const std::map<std::string, long>& levels() const { return levels_; }
  // The threshold of each app's last daily alert today.
  const std::map<std::string, std::uint64_t>& dailyFired() const { return dailyFired_; }
  // Start of the calendar day the state belongs to; absent before the first sample.
  const std::optional<Date>& currentDay() const { return currentDay_; }

 private:
  std::map<std::string, std::vector<Sample>> samples_;
  std::map<std::string, long> levels_;
  std::map<std::string, std::uint64_t> dailyFired_;
  std::optional<Date> currentDay_;
};

}  // namespace vantry
