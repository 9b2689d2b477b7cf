// Byte counts and byte rates as the user types them on the command line, read as the
// settings read them: a number with an optional unit (B, KB, MB, GB, TB, KiB, MiB, GiB,
// any letter case), and for a rate an optional "/s". Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantry::ByteQuantity {

// "20MB" is 20,000,000; "1.5 GB" 1,500,000,000; "10 KiB" 10,240; "512" 512. Absent for
// anything else, for 0, for a fraction of a byte and for 2^63 or more.
std::optional<std::uint64_t> bytes(std::string_view text);
// Bytes per second: as bytes(), with an optional "/s" after the unit ("200KB/s").
std::optional<std::uint64_t> bytesPerSecond(std::string_view text);

}  // namespace vantry::ByteQuantity
