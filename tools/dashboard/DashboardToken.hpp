// The dashboard's access token and the file that tells `vantry open` where the running
// companion listens. Both live in the data folder, readable by the owner only. Plain
// functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/Paths.hpp"

namespace vantry {

struct DashboardFiles {
  std::filesystem::path token;    // 64 hex digits, mode 0600
  std::filesystem::path address;  // "127.0.0.1:PORT" of the running companion

  static DashboardFiles forPaths(const Paths& paths);
};

// The token in `file`, or a new one written there when the file is missing, malformed or
// readable by anyone but its owner (such a token may have been seen). Raises
// std::system_error when the file cannot be written.
std::string loadOrCreateToken(const std::filesystem::path& file);

// The token in `file`; absent when it is missing or malformed.
std::optional<std::string> readToken(const std::filesystem::path& file);

// True iff `a` and `b` are equal, in time that depends on their lengths only.
bool tokensEqual(const std::string& a, const std::string& b);

}  // namespace vantry
