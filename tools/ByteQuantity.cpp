/*
 * Turns text such as "1.5 MB" into a whole number of bytes, here 1500000, or nullopt when it
 * cannot. Both public functions drop spaces and lower the case, then share one parser; the rate
 * form strips a trailing "/s" first, so a rate written without it is read too.
 */
#include "ByteQuantity.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace vantry::ByteQuantity {

namespace {

std::string lowered(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::optional<std::uint64_t> parse(std::string text) {
  std::size_t digitsEnd = 0;
  while (digitsEnd < text.size() && (std::isdigit(static_cast<unsigned char>(text[digitsEnd])) || text[digitsEnd] == '.')) {
    ++digitsEnd;
  }
  if (digitsEnd == 0) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + digitsEnd, number, std::chars_format::fixed);
  // The number must use up the whole run of digits and dots: "1.2.3" stops at the second dot and
  // is refused.
  if (error != std::errc() || end != text.data() + digitsEnd) return std::nullopt;
  const std::string unit = text.substr(digitsEnd);
  double scale = 0;
  if (unit.empty() || unit == "b") scale = 1;
  if (unit == "kb") scale = 1e3;
  if (unit == "mb") scale = 1e6;
  if (unit == "gb") scale = 1e9;
  if (scale == 0) return std::nullopt;
  const double value = std::round(number * scale);
  // The upper bound is 2^64, the first double the cast could not hold. "0.4" rounds to 0 and is
  // refused.
  if (!std::isfinite(value) || value < 1 || value >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::uint64_t> bytes(std::string_view text) { return parse(lowered(text)); }

std::optional<std::uint64_t> bytesPerSecond(std::string_view text) {
  std::string value = lowered(text);
  if (value.ends_with("/s")) value.resize(value.size() - 2);
  return parse(std::move(value));
}

}  // namespace vantry::ByteQuantity
