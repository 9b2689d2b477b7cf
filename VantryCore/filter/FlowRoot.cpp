/*
 * Splits an executable path into components to find its outermost .app bundle, and derives an app
 * id from the result. The id comes from an override stored under the root path, else the bundle
 * id, else the bundle path, else a "proc:" name. The location tests are separate: they compare the
 * raw path text with fixed prefixes.
 */
#include "filter/FlowRoot.hpp"

#include <array>
#include <vector>

namespace vantry::FlowRoot {
namespace {

// Empty pieces are dropped, so "//a/b/" gives "a" and "b". The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view lastComponent(std::string_view path) {
  auto parts = components(path);
  return parts.empty() ? std::string_view() : parts.back();
}

template <std::size_t N>
bool startsWithAny(std::string_view path, const std::array<std::string_view, N>& prefixes) {
  for (auto prefix : prefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> appBundlePath(std::string_view path) {
  std::string bundle;
  for (auto part : components(path)) {
    // Rebuilding from the components collapses doubled slashes:
    // "/Applications//A.app/Contents/MacOS/A" gives "/Applications/A.app".
    bundle += '/';
    bundle += part;
    if (part.ends_with(".app")) return bundle;
  }
  return std::nullopt;
}

std::string root(std::string_view path) {
  if (auto bundle = appBundlePath(path)) return *bundle;
  return std::string(path);
}

std::string defaultAppID(std::string_view path, const std::optional<std::string>& bundleID) {
  if (bundleID && !bundleID->empty()) return *bundleID;
  if (auto bundle = appBundlePath(path)) return *bundle;
  return "proc:" + std::string(lastComponent(path));
}

std::string appID(std::string_view path, const AppIDsByPath& idsByPath,
                  const std::optional<std::string>& bundleID) {
  // The key is the root, so one entry for a bundle also covers helpers nested inside it, and it
  // wins even over a bundle id.
  if (auto it = idsByPath.find(root(path)); it != idsByPath.end()) return it->second;
  return defaultAppID(path, bundleID);
}

bool isSystemLocation(std::string_view path) {
  static constexpr std::array<std::string_view, 2> userParts{"/usr/local/",
                                                             "/System/Volumes/Data/"};
  static constexpr std::array<std::string_view, 5> systemParts{
      "/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/"};
  // This test must come first, since both user prefixes also begin with a system one:
  // "/usr/local/bin/x" would otherwise match "/usr/".
  if (startsWithAny(path, userParts)) return false;
  return startsWithAny(path, systemParts);
}

bool isAppleApp(std::string_view path) {
  static constexpr std::array<std::string_view, 3> appFolders{
      "/Applications/", "/System/Applications/",
      "/System/Volumes/Preboot/Cryptexes/App/System/Applications/"};
  return startsWithAny(path, appFolders);
}

bool isWebKitNetworking(std::string_view path) {
  return isSystemLocation(path) &&
         path.find("/com.apple.WebKit.Networking.xpc") != std::string_view::npos;
}

bool isNetworkExtension(std::string_view path) {
  return path.starts_with("/Library/SystemExtensions/");
}

}  // namespace vantry::FlowRoot
