// The range of uids this system gives to people's login accounts, read from the shadow
// suite's login.defs, as the user scope of a companion running as `ownUid`. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "sampling/UserScope.hpp"

namespace vantry {

// UID_MIN and UID_MAX of `loginDefs`; 1000 and 60000 (the shadow suite's defaults) for a
// value that is missing or unreadable, and for a missing file.
UserScope loginUserScope(std::uint32_t ownUid, const std::filesystem::path& loginDefs = "/etc/login.defs");

}  // namespace vantry
