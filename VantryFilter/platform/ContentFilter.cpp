/*
 * Passes a flow's verdict to the attached host, or does nothing without one.
 */
#include "platform/ContentFilter.hpp"

namespace vantry {

void FilterDataProvider::resumeFlow(const std::shared_ptr<FilterFlow>& flow,
                                    const DataVerdict& verdict) {
  if (host_ != nullptr) host_->resumeFlow(flow, verdict);
}

}  // namespace vantry
