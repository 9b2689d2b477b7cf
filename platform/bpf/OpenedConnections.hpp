// The owners of connections named since the last take(), by socket cookie: one thread
// names them, the sampling thread takes them each interval. Bounded, so that a reader
// that stops taking cannot grow it without end. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "platform/netlink/SocketOwners.hpp"
#include "support/Mutex.hpp"

namespace vantry::usage {

using CookieOwners = std::unordered_map<std::uint64_t, Owner>;  // socket cookie → owner

class OpenedConnections {
 public:
  static constexpr std::size_t kMaxNamed = 65536;

  void name(std::uint64_t cookie, Owner owner) {
    MutexLock lock(mutex_);
    if (named_.size() >= kMaxNamed) named_.clear();
    named_[cookie] = std::move(owner);
  }

  CookieOwners take() {
    MutexLock lock(mutex_);
    CookieOwners taken;
    taken.swap(named_);
    return taken;
  }

 private:
  Mutex mutex_;
  CookieOwners named_ GUARDED_BY(mutex_);
};

}  // namespace vantry::usage
