// The dashboard's HTTP server: cpp-httplib's request handling behind a front door that
// serves only the companion's own user (the peer socket's owner, asked of the kernel
// before a byte is read), caps connections in all and per peer address, closes the one
// idle longest when a new one needs its place, gives each request a total deadline for
// its reading and for its answer, and refuses bodies over a small size before reading
// them. Handlers run on the server's worker threads, one connection per worker; the owner
// sets it up, starts it and shuts it down from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/Mutex.hpp"

namespace vantry {

struct DashboardLimits {
  std::size_t maxConnections = 48;  // served at once, in all
  std::size_t maxPerPeer = 32;      // served at once from one peer address
  std::chrono::milliseconds idleTimeout{5000};       // waiting for a request's first byte
  std::chrono::milliseconds requestDeadline{10000};  // from the first byte to the whole request read
  std::chrono::milliseconds answerDeadline{10000};   // from the first byte of the answer to its last
  std::size_t maxBodyBytes = 64 * 1024;
};

class DashboardServer : public httplib::Server {
 public:
  // Serves connections whose peer socket belongs to `ownerUid` only.
  DashboardServer(DashboardLimits limits, std::uint32_t ownerUid);
  ~DashboardServer() override;

  // Binds 127.0.0.1:`port` (0: a free port); the port, or absent when it cannot be bound.
  std::optional<int> bind(int port);
  // Starts serving on a thread of its own; returns once the server accepts connections.
  void start();
  // Decides each request after its headers and before its body: the body's size first,
  // then `admit` (Handled: answered already, the body is not read).
  void setAdmission(HandlerWithResponse admit);
  // Stops listening and ends every connection, idle or not; returns once listen returned
  // on its own thread.
  void shutdown();

 private:
  struct Connection {
    int socket = -1;
    std::string peer;  // the peer's address, without port
    // When the connection started waiting for its next request; absent while one is read
    // or answered.
    std::optional<std::chrono::steady_clock::time_point> idleSince;
    bool evicted = false;  // shut down to make room; no longer counted
  };
  class DeadlineStream;
  class Workers;

  bool process_and_close_socket(socket_t sock) override;
  // Takes a place for `socket` from `peer`, closing the connection idle longest when
  // there is none; absent when every place is busy.
  std::optional<std::list<Connection>::iterator> admitConnection(int socket, const std::string& peer);
  void serve(Connection& connection);
  void setIdle(Connection& connection, bool idle);
  // The status a request's body announcement is refused with (411, 413); absent when fine.
  std::optional<int> bodyRefusal(const httplib::Request& request) const;

  const DashboardLimits limits_;
  const std::uint32_t ownerUid_;
  HandlerWithResponse admit_;

  mutable Mutex mutex_;
  // A socket in this list is open: it is shut down (never closed) from other threads,
  // and closed only by its worker after it left the list.
  std::list<Connection> connections_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::thread listener_;
};

}  // namespace vantry
