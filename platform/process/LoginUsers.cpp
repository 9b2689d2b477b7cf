/*
 * Reads the lowest and highest login uid from a login.defs style file into a UserScope, keeping
 * its defaults for what the file does not give.
 */
#include "platform/process/LoginUsers.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vantry {
namespace {

// The whole word must be a decimal number that fits 32 bits: "1000x", "-1" and "4294967296" are
// all refused.
std::optional<std::uint32_t> number(const std::string& text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

UserScope loginUserScope(std::uint32_t ownUid, const std::filesystem::path& loginDefs) {
  UserScope scope;
  scope.ownUid = ownUid;
  std::ifstream in(loginDefs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value, extra;
    // A third word is accepted if it starts a comment: "UID_MIN 1000 #x" counts, "UID_MIN 1000
    // 2000" does not.
    if (!(words >> key >> value) || (words >> extra && !extra.starts_with('#'))) continue;
    const auto parsed = number(value);
    if (!parsed) continue;
    if (key == "UID_MIN") scope.firstLoginUid = *parsed;
    if (key == "UID_MAX") scope.lastLoginUid = *parsed;
  }
  // A reversed range matches nobody, so both limits return to their defaults.
  if (scope.firstLoginUid > scope.lastLoginUid) scope = UserScope{ownUid};
  return scope;
}

}  // namespace vantry
