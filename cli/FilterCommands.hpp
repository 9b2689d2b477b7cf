// `vantry filter status|push`: talks to the running filter over its control channel.
// Runs on the command's one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "filter/FilterPolicy.hpp"
#include "platform/system/Paths.hpp"
#include "support/Date.hpp"

namespace vantry {

// Pushes the policy the configuration gives outside a limited session (nothing is then
// slowed) and prints the filter's answer.
int filterStatus(std::ostream& out, std::ostream& err);
// The running companion's record of its last exchange with the filter, as it writes it
// for `filter status`: the filter's answer (FilterStatus keys), the applications the
// policy it pushed blocks ("blocking") and when the answer came ("answeredAt").
std::string filterStatusRecord(const FilterStatus& status, const FilterPolicy& policy, Date answeredAt);
// What `filter status` prints for such a record; absent when it cannot be read.
std::optional<std::string> describeFilterStatusRecord(const std::string& record);

// Pushes the policy from `file` (JSON), or the one built from the configuration.
int filterPush(const Paths& paths, const std::optional<std::string>& file, std::ostream& out, std::ostream& err);

}  // namespace vantry
