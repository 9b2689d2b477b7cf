// Saturating arithmetic for unsigned 64-bit byte counts: results clamp at 2^64 - 1.
#pragma once

#include <cstdint>
#include <limits>

namespace vantry {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxBytes : sum;
}

constexpr std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMaxBytes : product;
}

// a - b, or 0 when b > a.
constexpr std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

}  // namespace vantry
