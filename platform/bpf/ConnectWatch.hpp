// Names the process behind each TCP connection opened in the caller's network
// namespace (others are ignored in the kernel), from a small
// kernel program on the socket state tracepoint: the owner is reported by
// connect() itself, so even a connection that ends within a millisecond is
// named. Needs root (CAP_BPF and CAP_PERFMON) and a kernel with BTF; where
// either is missing start() fails and the packet-capture resolver names
// connections instead. take() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/bpf/OpenedConnections.hpp"
#include "platform/system/UniqueFd.hpp"

struct bpf_object;
struct bpf_link;
struct ring_buffer;

namespace vantry::usage {

class ConnectWatch {
 public:
  // Loads and attaches the program and starts reading its events; absent (with
  // the reason in `error`) when the kernel refuses it.
  static std::unique_ptr<ConnectWatch> start(std::string& error);
  ~ConnectWatch();  // detaches the program and joins the reading thread
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;

  // The connections opened since the last call, by socket cookie.
  CookieOwners take() { return opened_.take(); }
  // Whether the closed socket with this cookie had received its peer's FIN; forgets the
  // answer, so ask once per destroyed socket.
  bool takePeerFinReceived(std::uint64_t cookie);

 private:
  ConnectWatch() = default;
  static int onEvent(void* context, void* data, std::size_t size);

  bpf_object* object_ = nullptr;
  bpf_link* link_ = nullptr;
  ring_buffer* ring_ = nullptr;
  int peerFins_ = -1;  // the map of closed sockets that took their peer's FIN
  std::atomic<bool> stopping_{false};
  UniqueFd stopFd_;  // written by the destructor to wake the reading thread
  std::thread thread_;

  OpenedConnections opened_;
};

}  // namespace vantry::usage
