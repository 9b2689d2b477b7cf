// Collects the final counters of TCP sockets as the kernel destroys them (sock_diag
// destroy notifications), so connections that open and close between two samples are
// still counted. Owns one background thread; takeDestroyed() may be called from any thread.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "platform/system/UniqueFd.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "support/Mutex.hpp"

namespace vantry::usage {

class TcpDestroyWatcher {
 public:
  // Joins the IPv4 and IPv6 TCP destroy groups and starts listening; absent when the
  // kernel refuses (joining needs CAP_NET_ADMIN).
  static std::unique_ptr<TcpDestroyWatcher> start();
  ~TcpDestroyWatcher();  // stops and joins the thread
  TcpDestroyWatcher(const TcpDestroyWatcher&) = delete;
  TcpDestroyWatcher& operator=(const TcpDestroyWatcher&) = delete;

  // The sockets destroyed since the last call, in arrival order.
  std::vector<TcpSocket> takeDestroyed();
  // Notifications the kernel dropped because the queue overflowed, since the start.
  std::uint64_t overflows() const;

 private:
  TcpDestroyWatcher(UniqueFd socket, UniqueFd stopRead, UniqueFd stopWrite);
  void run();

  UniqueFd socket_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  mutable Mutex mutex_;
  std::vector<TcpSocket> destroyed_ GUARDED_BY(mutex_);
  std::uint64_t overflows_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

}  // namespace vantry::usage
