// A one-shot client of the control channel: connects to the extension's control socket,
// pushes a policy and reads back the status, within a time-out. Each call opens its own
// connection and closes it after the reply (ControlConnection keeps one instead); safe to
// use from several threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "filter/PolicyHolder.hpp"
#include "filter/FilterPolicy.hpp"

namespace vantry {

struct ControlError {
  std::string message;
  bool operator==(const ControlError&) const = default;
};

class ControlClient {
 public:
  // `timeoutSeconds` bounds each whole call (connect, send, receive).
  explicit ControlClient(std::filesystem::path socketPath, double timeoutSeconds = 5);

  // Pushes the policy; the filter's status, why there is none, or the other companion
  // whose policies the filter obeys (this one's was refused).
  std::variant<FilterStatus, ControlError, PolicyHolder> push(const FilterPolicy& policy) const;
  // What a reply (or the failure to get one) to a push says, as push() answers it.
  static std::variant<FilterStatus, ControlError, PolicyHolder> readPushReply(
      std::variant<std::string, ControlError> reply);
  // Sends one request and answers the reply frame's bytes.
  std::variant<std::string, ControlError> call(std::string_view method,
                                               std::string_view argument) const;

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  std::filesystem::path socketPath_;
  double timeoutSeconds_;
};

}  // namespace vantry
