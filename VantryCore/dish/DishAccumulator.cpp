#include "dish/DishAccumulator.hpp"

#include <algorithm>
#include <cmath>

#include "plans/PlanDay.hpp"

namespace vantry::DishAccumulator {

namespace {

// 10 gigabits per second: no sample can carry more than this many bytes.
constexpr double kMaxBytesPerSample = 1'250'000'000.0;
// More wall time than samples written, beyond this slack, means the dish was not seen.
constexpr double kSilenceSlackSeconds = 30;

double sampleBytes(float bitsPerSecond) {
  if (!std::isfinite(bitsPerSecond) || bitsPerSecond <= 0) return 0;
  return std::min(static_cast<double>(bitsPerSecond) * 0.125, kMaxBytesPerSample);
}

std::uint64_t rounded(double sum) { return static_cast<std::uint64_t>(std::round(sum)); }

// The day key of consecutive moments, recomputed only when a moment leaves the day of
// the previous one.
class DayKeys {
 public:
  explicit DayKeys(const Calendar& calendar) : calendar_(calendar) {}

  const std::string& key(Date t) {
    if (!valid_ || t < dayStart_ || t >= nextDayStart_) {
      key_ = PlanDay::key(t, calendar_);
      dayStart_ = calendar_.startOfDay(t);
      const auto next = calendar_.addingDays(dayStart_, 1);
      // Without a usable next midnight, fall back to computing every key.
      nextDayStart_ = next && *next > t ? calendar_.startOfDay(*next) : t;
      valid_ = nextDayStart_ > t;
    }
    return key_;
  }

 private:
  const Calendar& calendar_;
  bool valid_ = false;
  std::string key_;
  Date dayStart_;
  Date nextDayStart_;
};

}  // namespace

DishReadResult advance(const std::optional<DishCursor>& cursor, const std::string& dishID,
                       const DishHistory& history, Date now, const Calendar& calendar) {
  const std::uint64_t current = history.current;
  const std::uint64_t ring = history.downlinkBps.size();
  const DishCursor fresh(dishID, current, now);

  DishReadResult result;
  if (!cursor || cursor->dishID != dishID) {
    result.cursor = fresh;
    return result;
  }
  const std::uint64_t previous = cursor->counter;
  if (previous == current || ring == 0 || history.uplinkBps.size() != ring) {
    result.cursor = *cursor;  // readAt stays, so the next read still sees the silent stretch
    return result;
  }

  const bool restarted = previous > current;  // the dish counts from 0 again
  const std::uint64_t written = restarted ? current : current - previous;
  const std::uint64_t counted = std::min(written, ring);
  const std::uint64_t first = current - counted;
  const Date firstSampleAt = now - static_cast<double>(counted);
  const Date readAt = cursor->readAt;

  if (restarted) {
    result.gaps.push_back({std::min(firstSampleAt, readAt), firstSampleAt});
  } else if (written > ring) {
    const Date start = firstSampleAt > readAt ? readAt : now - static_cast<double>(written);
    result.gaps.push_back({start, firstSampleAt});
  } else if ((now - readAt) - static_cast<double>(written) > kSilenceSlackSeconds) {
    result.gaps.push_back({readAt, firstSampleAt});
  }

  std::map<std::string, double> perDay;
  double down = 0;
  double up = 0;
  DayKeys days(calendar);
  for (std::uint64_t k = first; k < current; ++k) {
    const Date t = now - static_cast<double>(current - 1 - k);
    const std::size_t slot = static_cast<std::size_t>(k % ring);
    const double sampleDown = sampleBytes(history.downlinkBps[slot]);
    const double sampleUp = sampleBytes(history.uplinkBps[slot]);
    perDay[days.key(t)] += sampleDown + sampleUp;
    down += sampleDown;
    up += sampleUp;
  }

  for (const auto& [day, sum] : perDay) result.bytesByDay[day] = rounded(sum);
  result.downBytes = rounded(down);
  result.upBytes = rounded(up);
  result.samples = static_cast<std::int64_t>(counted);
  result.cursor = fresh;
  return result;
}

}  // namespace vantry::DishAccumulator
