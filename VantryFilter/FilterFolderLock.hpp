// One filter per control folder: a filter holds an exclusive lock on a file in its
// socket folder for as long as it runs, so a second one started on the same folder
// stops before it touches the first one's socket or firewall rules. Called once from
// the process entry, before anything else is set up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "support/InstanceLock.hpp"

namespace vantry {

namespace FilterFolderLock {

constexpr const char* fileName = "VantryFilter.lock";

// Creates `folder` (mode 0750) when missing and takes its lock: the held lock, or the
// text that tells the user why this filter must not start.
std::variant<std::shared_ptr<InstanceLock>, std::string> take(const std::filesystem::path& folder);

}  // namespace FilterFolderLock

}  // namespace vantry
