// What the flow host asks of every new flow before the engine judges it: the flow's
// facts and, when its executable is known, its identity. Implementations run on several
// of the host's threads at once.
#pragma once

#include <optional>

#include "filter/FilterPolicy.hpp"
#include "filter/FlowGate.hpp"
#include "filter/FlowIdentity.hpp"
#include "platform/contentfilter/ContentFilter.hpp"

namespace vantry {

struct FlowDescription {
  FlowFacts facts;
  std::optional<FlowIdentity> identity;  // absent when the source has no known path
};

// What the provider asks for every new flow; implementations run on several threads.
class FlowDescribing {
 public:
  virtual ~FlowDescribing() = default;
  virtual FlowDescription describeFlow(const FilterFlow& flow, const AppIDsByPath& idsByPath) = 0;
};

}  // namespace vantry
