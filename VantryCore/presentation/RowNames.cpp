/*
 * Builds the names shown for rows and works out the origin that goes in brackets behind them. A
 * path is split into parts, originLabel picks a label from them, displayName decides whether that
 * label is worth showing, and nameParts takes the finished text apart again. The remaining
 * functions shorten a path for display or make a name from a bare id.
 */
#include "presentation/RowNames.hpp"

#include <vector>

#include "presentation/NaturalOrder.hpp"
#include "support/Utf8.hpp"

namespace vantry::Presentation {
namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The parts are views into `path`, which
// must outlive them.
std::vector<std::string_view> pathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

constexpr std::string_view kAppSuffix = ".app";
constexpr std::string_view kSystemLabel = "system";
constexpr std::string_view kFlatpakLabel = "Flatpak";
constexpr std::string_view kSnapLabel = "snap";

}  // namespace

std::optional<std::string> originLabel(const std::optional<std::string>& path, bool isSystem) {
  if (!path) return std::nullopt;
  const std::string_view p = *path;
  const std::vector<std::string_view> parts = pathParts(p);
  // Sandboxed packages are installed (and describe themselves) below these folders.
  if (p.starts_with("/snap/")) return std::string(kSnapLabel);
  // Checked before the system prefixes, so a path such as "/usr/lib/flatpak/x" is labelled Flatpak
  // and not system.
  for (std::string_view part : parts) {
    if (part == "flatpak") return std::string(kFlatpakLabel);
  }
  for (std::string_view prefix : {"/System/", "/usr/", "/bin/", "/sbin/", "/lib/", "/Library/Apple/"}) {
    if (p.starts_with(prefix)) return std::string(kSystemLabel);
  }
  if (isSystem && parts.size() >= 2) {
    // The last part is left out, so a bundle is not given as its own origin. The outermost bundle
    // wins: "/Applications/Foo.app/Contents/MacOS/helper" gives "Foo".
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].ends_with(kAppSuffix)) return std::string(parts[i].substr(0, parts[i].size() - kAppSuffix.size()));
    }
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Application Support") return std::string(parts[i + 1]);
  }
  // A path with a single part has no enclosing folder to name; "/opt/tools/agent" gives "tools".
  if (parts.size() < 2) return std::nullopt;
  return std::string(parts[parts.size() - 2]);
}

std::string displayName(const AppRow& row) {
  if (!row.isSystem) {
    // An application says how it was packaged when that was a Flatpak or a snap.
    std::optional<std::string> label = originLabel(row.path, false);
    if (label && (*label == kFlatpakLabel || *label == kSnapLabel)) return row.name + " (" + *label + ")";
    return row.name;
  }
  std::optional<std::string> label = originLabel(row.path, true);
  if (!label || *label == kSystemLabel) return row.name + " (system)";
  // Avoids empty brackets and a repeated name such as "Foo (foo)".
  if (label->empty() || equalIgnoringCase(*label, row.name)) return row.name;
  return row.name + " (" + *label + ")";
}

std::pair<std::string, std::optional<std::string>> nameParts(const AppRow& row) {
  std::string shown = displayName(row);
  const std::string opening = row.name + " (";
  // The 3 stands for the space and two brackets, so at least one character of origin must remain.
  // "Foo (system)" splits into "Foo" and "system"; brackets that belong to the row's own name stay
  // in the name.
  if (utf8::characterCount(shown) > utf8::characterCount(row.name) + 3 && shown.starts_with(opening) &&
      shown.ends_with(")")) {
    return {row.name, shown.substr(opening.size(), shown.size() - opening.size() - 1)};
  }
  return {std::move(shown), std::nullopt};
}

std::optional<std::string> locationHelp(const AppRow& row, std::string_view home) {
  if (!row.path) return std::nullopt;
  const std::string& path = *row.path;
  if (path == home) return "~";
  // The slash check keeps a home of "/home/me" from matching "/home/mel/x". An empty home is a
  // prefix of every path, so it is excluded.
  if (!home.empty() && home != "/" && path.size() > home.size() && path.starts_with(home) &&
      path[home.size()] == '/') {
    return "~" + path.substr(home.size());
  }
  return path;
}

std::string ignoredAppName(const std::string& id, const std::optional<AppRow>& row) {
  if (row) return displayName(*row);
  if (id.starts_with("proc:")) return id.substr(5);
  return id;
}

std::string displayNameForID(std::string_view id) {
  if (id.starts_with("proc:")) return std::string(id.substr(5));
  if (id.starts_with("/") && id.ends_with(kAppSuffix)) {
    // The id starts with a slash, so rfind always finds one; "/Applications/Foo.app" becomes
    // "Foo".
    std::string_view last = id.substr(id.rfind('/') + 1);
    return std::string(last.substr(0, last.size() - kAppSuffix.size()));
  }
  return std::string(id);
}

}  // namespace vantry::Presentation
