// The dashboard's access token, the file that tells `vantry open` where the running
// companion listens, and the launcher page that hands the token to a browser without
// putting it on a command line. All live in the data folder, readable by the owner only.
// Plain functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system/Paths.hpp"

namespace vantry {

struct DashboardFiles {
  std::filesystem::path token;    // 64 hex digits, mode 0600
  std::filesystem::path address;  // "127.0.0.1:PORT" of the running companion
  std::filesystem::path launcher; // a page that opens the dashboard with the token, mode 0600

  static DashboardFiles forPaths(const Paths& paths);
};

// A new token, written to `file` in place of any earlier one: each run has its own, so a
// token seen once is of no use later. Raises std::system_error when the file cannot be
// written.
std::string createToken(const std::filesystem::path& file);

// The address of the dashboard on `port` that hands it `token` once.
std::string dashboardTokenURL(int port, const std::string& token);

// Writes the page that sends a browser on to `url` (which carries the token), mode 0600.
// Raises std::system_error when the file cannot be written.
void writeLauncher(const std::filesystem::path& file, const std::string& url);

// The token in `file`; absent when it is missing or malformed.
std::optional<std::string> readToken(const std::filesystem::path& file);

// True iff `a` and `b` are equal, in time that depends on their lengths only.
bool tokensEqual(const std::string& a, const std::string& b);

}  // namespace vantry
