// Kind-checked reads of single JSON values for the configuration readers: each answers
// absent when the value is not of the wanted kind. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantry::JsonValues {

// The member's value, or null when the member is missing or null.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

// A non-negative whole number that fits 64 bits (an integral float counts).
std::optional<std::uint64_t> unsigned64(const nlohmann::json& value);
// A whole number that fits a signed 64-bit integer (an integral float counts).
std::optional<std::int64_t> signed64(const nlohmann::json& value);
// Any number.
std::optional<double> number(const nlohmann::json& value);
std::optional<bool> boolean(const nlohmann::json& value);
std::optional<std::string> text(const nlohmann::json& value);

}  // namespace vantry::JsonValues
