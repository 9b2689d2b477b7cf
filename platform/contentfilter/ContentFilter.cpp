/*
 * Classifies a flow by its remote end, and passes resumed flows to the host. The helpers visit the
 * endpoint variant, so each kind is handled by its own type.
 */
#include "platform/contentfilter/ContentFilter.hpp"

#include <netinet/in.h>

#include "filter/LocalAddress.hpp"

namespace vantry {

std::optional<std::uint16_t> remotePort(const FilterFlow& flow) {
  if (!flow.remoteFlowEndpoint) return std::nullopt;
  return std::visit(
      [](const auto& endpoint) -> std::optional<std::uint16_t> {
        // Chosen at compile time: any endpoint type with a port member gives its port, others give
        // none.
        if constexpr (requires { endpoint.port; }) {
          return endpoint.port;
        } else {
          return std::nullopt;
        }
      },
      *flow.remoteFlowEndpoint);
}

bool remoteIsLocal(const FilterFlow& flow) {
  if (!flow.isSocketFlow) return false;
  if (!flow.remoteFlowEndpoint) {
    // With no endpoint, the legacy host name decides; if that is missing too, the flow is not
    // local.
    return flow.legacyRemoteHostName && LocalAddress::isLocal(*flow.legacyRemoteHostName);
  }
  return std::visit(
      [](const auto& endpoint) {
        using T = std::decay_t<decltype(endpoint)>;
        if constexpr (std::is_same_v<T, HostNameEndpoint>) {
          return LocalAddress::isLocal(endpoint.hostName);
        } else if constexpr (std::is_same_v<T, IPv4Endpoint>) {
          return LocalAddress::isLocalIPv4(endpoint.address);
        } else if constexpr (std::is_same_v<T, IPv6Endpoint>) {
          return LocalAddress::isLocalIPv6(endpoint.address);
        } else {
          return false;
        }
      },
      *flow.remoteFlowEndpoint);
}

bool isQUIC(const FilterFlow& flow) {
  // Judged by protocol and port alone; a missing port never equals 443, so it gives false.
  return flow.isSocketFlow && flow.socketProtocol == IPPROTO_UDP && remotePort(flow) == 443;
}

void FilterDataProvider::resumeFlow(const std::shared_ptr<FilterFlow>& flow,
                                    const DataVerdict& verdict) {
  // With no host set, the call does nothing.
  if (host_ != nullptr) host_->resumeFlow(flow, verdict);
}

}  // namespace vantry
