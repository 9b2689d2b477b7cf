// Audit tokens as the filter sees them: 32 bytes naming a process, with the process id
// as a native 32-bit integer at byte offset 20. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantry::AuditToken {

constexpr std::size_t size = 32;
constexpr std::size_t pidOffset = 20;

// A token for `pid` (the other fields, which only the platform interprets, stay zero).
std::vector<std::uint8_t> make(std::int32_t pid);
// The pid in the token; absent unless the token is exactly 32 bytes and the pid is above 0.
std::optional<std::int32_t> pid(std::span<const std::uint8_t> token);

}  // namespace vantry::AuditToken
