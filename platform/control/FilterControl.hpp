// The control channel's one request, shared by the companion and the extension: the
// policy goes in as JSON bytes, the status comes back as JSON bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantry {

class FilterControl {
 public:
  static constexpr std::string_view applyMethod = "applyWithPolicy:reply:";

  virtual ~FilterControl() = default;
  // Applies the policy (a FilterPolicy as JSON) and calls `reply` once with the status
  // (a FilterStatus as JSON; empty bytes if it could not be written).
  virtual void applyWithPolicy(std::string_view policy,
                               const std::function<void(std::string status)>& reply) = 0;
};

}  // namespace vantry
