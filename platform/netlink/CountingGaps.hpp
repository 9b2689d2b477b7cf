// What the usage tool cannot count on this machine and why, as it finds out at start:
// written as a small JSON file where the companion asks for it (the environment variable
// below), so that the companion can tell the user for as long as it lasts. Values and
// pure functions apart from `write`.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::usage {

struct CountingGap {
  std::string what;    // what goes uncounted, e.g. "UDP"
  std::string reason;  // why, e.g. the failing call's error
  bool operator==(const CountingGap&) const = default;
};

namespace CountingGaps {

// The environment variable naming the file the tool writes its gaps to.
constexpr const char* kFileVariable = "VANTRY_USAGE_STATUS";
// How the user closes every gap.
constexpr const char* kFix = "run vantry-usage as root or give it its capabilities (see cli/README.md)";

// {"notCounted":[{"what":...,"reason":...},...]}
std::string toJSON(const std::vector<CountingGap>& gaps);
// The gaps in such a text; absent when it is not one (entries without both texts are skipped).
std::optional<std::vector<CountingGap>> fromJSON(std::string_view text);

// Whether this process may read the sockets of another user's processes (pid 1's).
bool seesOtherUsersSockets();

// Writes `gaps` to the file named by the environment, when it names one; never throws.
void write(const std::vector<CountingGap>& gaps);

}  // namespace CountingGaps

}  // namespace vantry::usage
