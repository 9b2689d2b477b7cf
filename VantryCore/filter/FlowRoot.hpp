// Rules that turn an executable path into an app id and into the flags the filter uses
// to leave system services alone. Pure functions over texts, safe from any thread. All
// prefix and suffix tests are exact and case-sensitive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "filter/FilterPolicy.hpp"

namespace vantry::FlowRoot {

// The outermost application bundle on the path ("/Applications/Outer.app" for an app
// nested inside Outer.app); absent when no component ends in ".app".
std::optional<std::string> appBundlePath(std::string_view path);
// The bundle path, or the executable path itself when there is none.
std::string root(std::string_view path);
// The app id when `idsByPath` has no entry for `root(path)`: a non-empty bundle id (the
// id the platform found for the process, inside a bundle or not), else the bundle path;
// for a path outside any bundle "proc:" and its last component.
std::string defaultAppID(std::string_view path, const std::optional<std::string>& bundleID);
// The override in `idsByPath` for `root(path)` if any, else `defaultAppID`.
std::string appID(std::string_view path, const AppIDsByPath& idsByPath,
                  const std::optional<std::string>& bundleID);

bool isSystemLocation(std::string_view path);
// The executable lives in an application folder (as opposed to a background service).
bool isAppleApp(std::string_view path);
bool isWebKitNetworking(std::string_view path);
bool isNetworkExtension(std::string_view path);

}  // namespace vantry::FlowRoot
