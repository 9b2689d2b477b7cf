#include "dashboard/OpenCommand.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>

#include "cli/CommandError.hpp"
#include "dashboard/DashboardToken.hpp"
#include "platform/system/Spawn.hpp"

namespace vantry {

namespace {

bool hasDesktop(const Environment& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto it = environment.find(name);
    if (it != environment.end() && !it->second.empty()) return true;
  }
  return false;
}

// Starts xdg-open on the launcher page and waits for it (it hands the page to the browser
// and returns). Every user may read a command line; the page's path carries no secret.
void openWithDesktop(const std::filesystem::path& launcher) {
  SpawnOptions options;
  options.argv = {"xdg-open", launcher.string()};
  // It may tell the user why it cannot open the page.
  options.descriptors = {{0, 0}, {1, 1}, {2, 2}};
  try {
    spawnProcess(options).wait();
  } catch (const SpawnError&) {
  }
}

}  // namespace

std::optional<std::string> dashboardURL(const Paths& paths) {
  const DashboardFiles files = DashboardFiles::forPaths(paths);
  std::ifstream in(files.address);
  std::string address;
  if (!in || !std::getline(in, address) || !address.starts_with("127.0.0.1:")) return std::nullopt;
  const std::string_view port = std::string_view(address).substr(address.find(':') + 1);
  int number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number <= 0) return std::nullopt;
  const auto token = readToken(files.token);
  if (!token) return std::nullopt;
  return dashboardTokenURL(number, *token);
}

int openDashboard(const Paths& paths, const Environment& environment, std::ostream& out) {
  const auto url = dashboardURL(paths);
  if (!url) throw CommandFailure("no dashboard is running; start the companion with vantry run");
  out << *url << "\n";
  out.flush();
  const auto launcher = DashboardFiles::forPaths(paths).launcher;
  if (hasDesktop(environment) && std::filesystem::exists(launcher)) openWithDesktop(launcher);
  return kExitOK;
}

}  // namespace vantry
