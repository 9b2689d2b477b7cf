/*
 * Turns loosely typed JSON into checked C++ values, answering absent for a wrong kind. A reader
 * looks a key up with member, then hands the value to a conversion, which tests the kind before
 * extracting. Text is not parsed, so "5" is absent as a number.
 */
#include "config/JsonValues.hpp"

#include <cmath>

namespace vantry::JsonValues {

// The pointer refers into the object, so it must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::uint64_t> unsigned64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  // The range is checked before the cast, because casting a double that does not fit is undefined.
  // 2e8 reads as 200000000; 1.5 and -1.0 are absent.
  if (value.is_number_float()) {
    double v = value.get<double>();
    // 2^64 itself does not fit; every double below it that is whole does.
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0 || std::trunc(v) != v) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed64(const nlohmann::json& value) {
  // Unsigned values must be tested first: is_number_integer is true for them too, and 2^63 would
  // come out negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0 ||
        std::trunc(v) != v) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace vantry::JsonValues
