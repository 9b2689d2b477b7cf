/*
 * Picks a unit by size and rounds before comparing with 1000, so the smaller unit never shows a
 * four-digit number.
 */
#include "support/Format.hpp"

#include <cmath>
#include <fmt/format.h>

namespace vantry::Format {
namespace {

// fmt never reads the locale, so the decimal separator is always a point.
std::string oneDecimal(double value, const char* unit) { return fmt::format("{:.1f} {}", value, unit); }

std::string whole(double value, const char* unit) { return fmt::format("{:.0f} {}", value, unit); }

}  // namespace

std::string bytes(std::uint64_t n) {
  if (n == 0) return "0 MB";
  if (n < 1'000'000) return "<1 MB";
  // 999,600,000 bytes round to 1000 MB and so fall through to "1.0 GB".
  const double megabytes = std::round(static_cast<double>(n) / 1e6);
  if (megabytes < 1000) return whole(megabytes, "MB");
  return oneDecimal(static_cast<double>(n) / 1e9, "GB");
}

std::string rate(double bytesPerSecond) {
  // Negated so that NaN, which fails every comparison, also returns the empty string.
  if (!(bytesPerSecond >= 1000)) return "";
  const double kilobytes = std::round(bytesPerSecond / 1000);
  if (kilobytes < 1000) return whole(kilobytes, "KB/s");
  return oneDecimal(bytesPerSecond / 1e6, "MB/s");
}

}  // namespace vantry::Format
