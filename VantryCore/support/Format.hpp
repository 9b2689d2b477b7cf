// Byte counts and byte rates written for people, in decimal units, without locale.
#pragma once

#include <cstdint>
#include <string>

namespace vantry::Format {

// "0 MB", "<1 MB", "12 MB" or "1.5 GB".
std::string bytes(std::uint64_t n);
// "" below 1000 bytes per second (and for NaN), else "12 KB/s" or "1.5 MB/s".
std::string rate(double bytesPerSecond);

}  // namespace vantry::Format
