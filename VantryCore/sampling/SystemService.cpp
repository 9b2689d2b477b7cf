/*
 * Settles the question by the uid when it can, else walks the cgroup text line by line and
 * component by component through views, copying nothing.
 */
#include "sampling/SystemService.hpp"

namespace vantry {

bool isSystemService(std::optional<std::uint32_t> uid, std::string_view cgroups) {
  if (uid && *uid >= 1 && *uid <= 999) return true;
  while (!cgroups.empty()) {
    const std::size_t end = cgroups.find('\n');
    std::string_view line = cgroups.substr(0, end);
    cgroups = end == std::string_view::npos ? std::string_view() : cgroups.substr(end + 1);
    // "hierarchy:controllers:path"; the path may itself contain colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      // Whole components are compared: "/system.slice/cron.service" matches, "/my-system.slice"
      // does not. Empty components, as before a leading slash, match nothing.
      if (path.substr(0, slash) == "system.slice") return true;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
  }
  return false;
}

}  // namespace vantry
