#include "cli/FilterLink.hpp"

#include <pwd.h>

#include <vector>

#include "platform/control/ControlClient.hpp"
#include "filter/FilterNames.hpp"

namespace vantry {

namespace {

std::filesystem::path defaultSocket(const Environment& environment) {
  std::filesystem::path folder(FilterNames::defaultSocketFolder);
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
  heldBy_.reset();
  failure_.reset();
  if (auto* holder = std::get_if<PolicyHolder>(&answer)) heldBy_ = *holder;
  if (auto* error = std::get_if<ControlError>(&answer)) failure_ = error->message;
  if (auto* status = std::get_if<FilterStatus>(&answer)) return *status;
  return std::nullopt;
}

std::string FilterLink::describe(const PolicyHolder& holder) {
  std::string user = std::to_string(holder.uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(holder.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    user = found->pw_name;
  }
  return "another companion (user " + user + ", pid " + std::to_string(holder.pid) + ")";
}

}  // namespace vantry
