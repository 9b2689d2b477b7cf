/*
 * Turns stored bytes, rates and seconds into numbers for the settings fields, and typed numbers
 * back into stored units. Both directions are capped, so no product overflows. Byte counts and
 * rates lose their fraction on the way to a field: 1,500 bytes per second shows as 1 and would be
 * written back as 1,000.
 */
#include "presentation/Conversions.hpp"

#include <algorithm>
#include <cmath>

namespace vantry::Presentation {
namespace {

// At this cap the largest product is 10^9 * 10^6 = 10^15, well inside 64 bits.
constexpr std::int64_t kMaxTyped = 1'000'000'000;
constexpr std::int64_t kWeekMinutes = 10'080;

}  // namespace

std::int64_t bytesToMegabytes(std::uint64_t bytes) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes / 1'000'000, kMaxTyped));
}

std::int64_t capFieldMegabytes(const std::optional<std::uint64_t>& bytes) {
  if (!bytes) return 0;
  // A small allowance shows as 1 because 0 stands for none, and capBytesFromMegabytes would turn
  // that 0 into no allowance.
  if (*bytes < 1'000'000) return 1;
  return bytesToMegabytes(*bytes);
}

std::optional<std::uint64_t> capBytesFromMegabytes(std::int64_t megabytes) {
  if (megabytes <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::min(megabytes, kMaxTyped)) * 1'000'000;
}

std::uint64_t megabytesToBytes(std::int64_t megabytes, std::int64_t minimum) {
  // The cap is applied last, so it wins over a larger minimum. A negative minimum can let a
  // negative value through, hence the check before the unsigned cast.
  std::int64_t value = std::min(std::max(megabytes, minimum), kMaxTyped);
  if (value < 0) return 0;
  return static_cast<std::uint64_t>(value) * 1'000'000;
}

std::int64_t slowBurstMegabytes(std::uint64_t bytes) { return bytesToMegabytes(bytes); }

std::uint64_t slowBurstBytesFromMegabytes(std::int64_t megabytes, std::uint64_t current) {
  if (megabytes <= 0) return current;
  return static_cast<std::uint64_t>(std::min(megabytes, kMaxTyped)) * 1'000'000;
}

std::int64_t slowSpeedKilobytes(std::uint64_t bytesPerSecond) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytesPerSecond / 1'000, kMaxTyped));
}

std::uint64_t slowSpeedBytesFromKilobytes(std::int64_t kilobytes, std::uint64_t current) {
  if (kilobytes <= 0) return current;
  return static_cast<std::uint64_t>(std::min(kilobytes, kMaxTyped)) * 1'000;
}

std::uint64_t clampedFrontmostFactor(std::int64_t factor) {
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(factor, 1, 1'000));
}

std::uint64_t clampedEscalationFactor(std::int64_t factor) {
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(factor, 2, 1'000));
}

std::int64_t factorField(std::uint64_t factor) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(factor, 1'000));
}

double minutesToSeconds(std::int64_t minutes) {
  return static_cast<double>(std::clamp<std::int64_t>(minutes, 1, kWeekMinutes)) * 60;
}

std::int64_t secondsToMinutes(double seconds) {
  // std::clamp would pass NaN through, and casting it to an integer is undefined.
  if (std::isnan(seconds)) return 1;
  // Clamp while still a double: an infinite or huge value does not convert to an integer.
  double minutes = std::clamp(std::round(seconds / 60), 1.0, static_cast<double>(kWeekMinutes));
  return static_cast<std::int64_t>(minutes);
}

}  // namespace vantry::Presentation
