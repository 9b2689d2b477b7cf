// The one rule that tells a service of the system from a program a user runs, used by
// the companion when it names applications and by the filter when it judges flows, so the
// two never disagree. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantry {

// True for an owner uid of 1 to 999 (the system's users), or a process whose cgroup path
// on any hierarchy of `cgroups` (the text of /proc/PID/cgroup) runs through
// "system.slice". Root in a login session is a user running a program, not a service.
bool isSystemService(std::optional<std::uint32_t> uid, std::string_view cgroups);

}  // namespace vantry
