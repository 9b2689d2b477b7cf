/*
 * Pushes a policy to the filter over its control socket and returns the status it answers; the
 * constructors only settle the socket path, and each apply builds a client of its own.
 */
#include "FilterLink.hpp"

#include "platform/control/ControlClient.hpp"
#include "filter/FilterNames.hpp"

namespace vantry {

namespace {

std::filesystem::path defaultSocket(const Environment& environment) {
  std::filesystem::path folder(FilterNames::defaultSocketFolder);
  // An empty variable counts as unset.
  if (auto it = environment.find("VANTRY_FILTER_SOCKET_FOLDER"); it != environment.end() && !it->second.empty()) {
    folder = it->second;
  }
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string version =
      error ? std::string("1") : FilterNames::ownVersionBeside(self.parent_path() / "VantryFilter");
  return FilterNames::socketPath(folder, version);
}

}  // namespace

FilterLink::FilterLink(const Environment& environment) : socketPath_(defaultSocket(environment)) {}

FilterLink::FilterLink(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

std::optional<FilterStatus> FilterLink::apply(const FilterPolicy& policy) {
  ControlClient client(socketPath_, kTimeoutSeconds);
  auto answer = client.push(policy);
  // Any answer other than a status becomes absent, so callers cannot tell the kinds of failure
  // apart.
  if (auto* status = std::get_if<FilterStatus>(&answer)) return *status;
  return std::nullopt;
}

}  // namespace vantry
