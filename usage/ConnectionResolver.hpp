// Names the process behind each TCP connection this host opens, at the moment it opens:
// a connection that ends before the next sample has lost its descriptor by the time the
// kernel reports its counters. Watches outgoing SYNs with libpcap (needs root or
// CAP_NET_RAW) on its own thread; take() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/bpf/OpenedConnections.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "platform/netlink/SocketOwners.hpp"
#include "support/Mutex.hpp"

struct pcap;

namespace vantry::usage {

class ConnectionResolver {
 public:
  // Starts watching; absent (with the reason in `error`) when capture is not permitted.
  static std::unique_ptr<ConnectionResolver> start(std::string& error);
  ~ConnectionResolver();  // stops and joins the thread
  ConnectionResolver(const ConnectionResolver&) = delete;
  ConnectionResolver& operator=(const ConnectionResolver&) = delete;

  // The connections resolved since the last call.
  CookieOwners take() { return opened_.take(); }
  // Processes that held TCP sockets at the last sample: searched right after the ones
  // that opened connections lately, so a process is found fast even if its first
  // connections were missed.
  void setSocketHolders(std::vector<std::int32_t> pids);

 private:
  explicit ConnectionResolver(pcap* handle);
  void connectionStarted(const Endpoint& local, const Endpoint& remote);

  pcap* handle_;
  int linkType_;
  int loopbackIndex_;
  // Used by the capture thread only.
  SockDiag diag_;
  SocketOwners owners_;
  std::deque<std::int32_t> recent_;  // pids that opened connections lately, newest first
  std::chrono::steady_clock::time_point lastFullSearch_{};

  OpenedConnections opened_;
  Mutex mutex_;
  std::vector<std::int32_t> holders_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace vantry::usage
