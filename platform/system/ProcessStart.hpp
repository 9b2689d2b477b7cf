// When a process started, from the process table: a token that differs between two
// processes that were given the same pid one after the other. Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vantry {

// The start time (clock ticks since boot) of process `pid`; absent when there is no such
// process or its entry cannot be read.
std::optional<std::uint64_t> processStartTicks(std::int32_t pid);

}  // namespace vantry
