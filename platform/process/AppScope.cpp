#include "platform/process/AppScope.hpp"

#include <vector>

namespace vantry {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes systemd's "\xNN" escaping of unit names; a malformed escape stays as it is.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// An id a unit can carry: not empty, no path separator, no control character or space.
bool plausibleID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c <= ' ' || c == 0x7f || c == '/') return false;
  }
  return true;
}

bool snapName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<AppScope> fromSnapUnit(std::string_view body) {
  // body is "<name>.<app>" followed by anything snapd appends (a random part for scopes).
  std::size_t dot = body.find('.');
  if (dot == std::string_view::npos || dot + 1 >= body.size()) return std::nullopt;
  std::string_view name = body.substr(0, dot);
  if (!snapName(name)) return std::nullopt;
  return AppScope{AppScope::Kind::snap, std::string(name)};
}

enum class Hierarchy { unified, any };

// The path after the second colon of the first cgroup line whose controllers field is
// `controllers` (and whose hierarchy number is 0, for `Hierarchy::unified`).
std::optional<std::string_view> cgroupPath(std::string_view cgroups, std::string_view controllers,
                                           Hierarchy hierarchy) {
  for (std::string_view line : split(cgroups, '\n')) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (hierarchy == Hierarchy::unified && line.substr(0, first) != "0") continue;
    if (line.substr(first + 1, second - first - 1) != controllers) continue;
    return line.substr(second + 1);
  }
  return std::nullopt;
}

std::optional<AppScope> innermostApp(std::string_view path) {
  auto pieces = split(path, '/');
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (auto scope = AppScope::fromUnit(*it)) return scope;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AppScope> AppScope::fromUnit(std::string_view unit) {
  bool isScope = unit.ends_with(".scope");
  bool isService = unit.ends_with(".service");
  if (!isScope && !isService) return std::nullopt;
  std::string_view body = unit.substr(0, unit.size() - (isScope ? 6 : 8));

  if (body.starts_with("snap.")) return fromSnapUnit(body.substr(5));
  if (!body.starts_with("app-")) return std::nullopt;
  body.remove_prefix(4);

  if (isService) {
    if (std::size_t at = body.find('@'); at != std::string_view::npos) body = body.substr(0, at);
  }
  std::vector<std::string_view> pieces = split(body, '-');
  // A scope always ends in its random part; a service carries it after "@", if at all.
  if (isScope) {
    if (pieces.size() < 2) return std::nullopt;
    pieces.pop_back();
  }
  std::string_view launcher;
  if (pieces.size() >= 2) {
    launcher = pieces.front();
    pieces.erase(pieces.begin());
  }
  // A launcher that left the dashes of the id unescaped still gives the whole id.
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '-';
    joined += pieces[i];
  }
  std::string id = unescape(joined);
  if (!plausibleID(id)) return std::nullopt;
  Kind kind = unescape(launcher) == "flatpak" ? Kind::flatpak : Kind::desktop;
  return AppScope{kind, std::move(id)};
}

std::optional<AppScope> AppScope::fromCgroups(std::string_view cgroups) {
  if (auto unified = cgroupPath(cgroups, "", Hierarchy::unified)) {
    if (auto scope = innermostApp(*unified)) return scope;
  }
  if (auto legacy = cgroupPath(cgroups, "name=systemd", Hierarchy::any)) return innermostApp(*legacy);
  return std::nullopt;
}

}  // namespace vantry
