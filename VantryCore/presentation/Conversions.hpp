// Conversions between the units the user types (megabytes, kilobytes per second,
// minutes, factors) and the units the configuration stores. Integer arithmetic
// truncates. Pure functions; use from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vantry::Presentation {

// bytes / 1,000,000, at most 1,000,000,000.
std::int64_t bytesToMegabytes(std::uint64_t bytes);
// 0 without an allowance, 1 below one megabyte, else bytesToMegabytes.
std::int64_t capFieldMegabytes(const std::optional<std::uint64_t>& bytes);
// Absent for 0 or less; else min(mb, 1,000,000,000) megabytes in bytes.
std::optional<std::uint64_t> capBytesFromMegabytes(std::int64_t megabytes);
// max(mb, minimum), at most 1,000,000,000, in bytes; 0 when that is negative.
std::uint64_t megabytesToBytes(std::int64_t megabytes, std::int64_t minimum);
std::int64_t slowBurstMegabytes(std::uint64_t bytes);
// `current` for 0 or less; else min(mb, 1,000,000,000) megabytes in bytes.
std::uint64_t slowBurstBytesFromMegabytes(std::int64_t megabytes, std::uint64_t current);
// bytesPerSecond / 1,000, at most 1,000,000,000.
std::int64_t slowSpeedKilobytes(std::uint64_t bytesPerSecond);
// `current` for 0 or less; else min(kb, 1,000,000,000) kilobytes in bytes.
std::uint64_t slowSpeedBytesFromKilobytes(std::int64_t kilobytes, std::uint64_t current);
// Limited to 1 ... 1,000.
std::uint64_t clampedFrontmostFactor(std::int64_t factor);
// Limited to 2 ... 1,000.
std::uint64_t clampedEscalationFactor(std::int64_t factor);
// The stored factor as the field shows it: at most 1,000.
std::int64_t factorField(std::uint64_t factor);
// Minutes limited to 1 ... 10,080 (one week), in seconds.
double minutesToSeconds(std::int64_t minutes);
// Seconds as whole minutes (rounded), limited to 1 ... 10,080; 1 for NaN.
std::int64_t secondsToMinutes(double seconds);

}  // namespace vantry::Presentation
