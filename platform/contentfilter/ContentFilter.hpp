// Our content-filter layer: the flow objects a flow host hands the filter, the verdicts
// the filter answers with, the data-provider base whose callbacks the host calls on its
// own threads, and the host seam itself. A host that captures real traffic plugs in
// behind `FlowHost`; tests drive providers with fake flows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "filter/FlowIDTable.hpp"

namespace vantry {

// The remote end of a socket flow: a host name, or IPv4 / IPv6 address bytes, with a port.
struct HostNameEndpoint {
  std::string hostName;
  std::uint16_t port = 0;
  bool operator==(const HostNameEndpoint&) const = default;
};
struct IPv4Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  bool operator==(const IPv4Endpoint&) const = default;
};
struct IPv6Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const IPv6Endpoint&) const = default;
};
// Any endpoint kind the filter does not interpret (a URL, a service name).
struct OtherEndpoint {
  bool operator==(const OtherEndpoint&) const = default;
};
using RemoteEndpoint = std::variant<HostNameEndpoint, IPv4Endpoint, IPv6Endpoint, OtherEndpoint>;

// The process a flow came from, as this system knows it: the process holding the flow's
// socket, the user it acts as, its control groups and its executable. `generation` tells
// one reading of a process from the next: two origins of the same pid and generation hold
// the same facts, so what was worked out from one holds for the other.
struct FlowOrigin {
  std::int32_t pid = 0;
  std::optional<std::uint32_t> uid;         // effective uid; absent when unreadable
  std::string cgroups;                      // the text of /proc/PID/cgroup; empty when unreadable
  std::optional<std::string> executable;    // absent for kernel threads and unreadable links
  std::uint64_t generation = 0;
  bool operator==(const FlowOrigin&) const = default;
};

// One flow as the host describes it. Immutable once handed to the filter; shared by the
// host, the provider and pending resumptions.
struct FilterFlow {
  FlowID identifier{};
  // The process that opened the flow; absent when no process holds its socket.
  std::optional<FlowOrigin> origin;
  bool isSocketFlow = false;
  int socketProtocol = 0;  // IPPROTO_TCP, IPPROTO_UDP, ...
  std::optional<RemoteEndpoint> remoteFlowEndpoint;
  // The older host-name-only description of the remote end, when the host has one.
  std::optional<std::string> legacyRemoteHostName;
};

// The remote end's port, when the host gave the remote end as an address with a port.
std::optional<std::uint16_t> remotePort(const FilterFlow& flow);
// A socket flow whose remote end is on this machine or its local networks (by address,
// host name, or the older host name when no endpoint is given).
bool remoteIsLocal(const FilterFlow& flow);
// A UDP socket flow to port 443: HTTP/3, which recovers from a paused flow.
bool isQUIC(const FilterFlow& flow);

// Answers to a new flow.
struct NewFlowVerdict {
  enum class Kind { allow, drop, filterData };
  Kind kind = Kind::allow;
  bool filterInbound = false;
  std::uint64_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::uint64_t peekOutboundBytes = 0;

  static NewFlowVerdict allow() { return {}; }
  static NewFlowVerdict drop() { return {Kind::drop}; }
  static NewFlowVerdict filterData(bool inbound, std::uint64_t peekInbound, bool outbound,
                                   std::uint64_t peekOutbound) {
    return {Kind::filterData, inbound, peekInbound, outbound, peekOutbound};
  }
  bool operator==(const NewFlowVerdict&) const = default;
};

// Answers to a data piece, and the verdict a paused flow is resumed with.
struct DataVerdict {
  enum class Kind { allow, drop, pause, passPeek };
  Kind kind = Kind::allow;
  std::uint64_t passBytes = 0;  // passPeek only
  std::uint64_t peekBytes = 0;  // passPeek only

  static DataVerdict allow() { return {}; }
  static DataVerdict drop() { return {Kind::drop}; }
  static DataVerdict pause() { return {Kind::pause}; }
  static DataVerdict passPeek(std::uint64_t pass, std::uint64_t peek) {
    return {Kind::passPeek, pass, peek};
  }
  bool operator==(const DataVerdict&) const = default;
};

class FlowHost;

// The base of a content-filter data provider. The host calls the callbacks on any of its
// threads, possibly several at once; subclasses must be thread-safe.
class FilterDataProvider : public std::enable_shared_from_this<FilterDataProvider> {
 public:
  virtual ~FilterDataProvider() = default;

  virtual void startFilter(const std::function<void(std::optional<std::string> error)>& done) = 0;
  virtual void stopFilter(int reason, const std::function<void()>& done) = 0;
  virtual NewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) = 0;
  virtual DataVerdict handleInboundData(const std::shared_ptr<FilterFlow>& flow,
                                        std::uint64_t offset,
                                        std::span<const std::uint8_t> readBytes) = 0;
  virtual DataVerdict handleOutboundData(const std::shared_ptr<FilterFlow>& flow,
                                         std::uint64_t offset,
                                         std::span<const std::uint8_t> readBytes) = 0;
  virtual DataVerdict handleInboundDataComplete(const std::shared_ptr<FilterFlow>& flow) = 0;
  virtual DataVerdict handleOutboundDataComplete(const std::shared_ptr<FilterFlow>& flow) = 0;

  // Resumes a flow this provider paused, through the host that created the provider.
  // Does nothing before the provider is attached to a host.
  void resumeFlow(const std::shared_ptr<FilterFlow>& flow, const DataVerdict& verdict);

  // Called by the host that owns the provider, before any callback.
  void attach(FlowHost* host) { host_ = host; }

 private:
  FlowHost* host_ = nullptr;  // set once before callbacks start; outlives the provider
};

using ProviderFactory = std::function<std::shared_ptr<FilterDataProvider>()>;

// What delivers flows to providers: the netfilter host on this system, fakes in tests.
class FlowHost {
 public:
  virtual ~FlowHost() = default;
  // Enters system-extension mode: from now on the host creates providers with `make` as
  // it needs them. Returns false when this machine has no flow source.
  virtual bool startSystemExtensionMode(ProviderFactory make) = 0;
  // Resumes a paused flow with `verdict`; any thread.
  virtual void resumeFlow(const std::shared_ptr<FilterFlow>& flow, const DataVerdict& verdict) = 0;
  // A policy became active after none was: flows the host let through for good in the
  // meantime are handed to a provider again as new flows, where the host can do that.
  // Any thread; returns at once. By default nothing happens.
  virtual void policyBecameActive() {}
};

// The host of a machine without a flow source: it never creates a provider, so the
// extension serves only its control channel.
class NoFlowHost final : public FlowHost {
 public:
  bool startSystemExtensionMode(ProviderFactory) override { return false; }
  void resumeFlow(const std::shared_ptr<FilterFlow>&, const DataVerdict&) override {}
};

}  // namespace vantry
