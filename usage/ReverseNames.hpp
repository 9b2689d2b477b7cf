// Reverse DNS lookups of remote addresses that no DNS answer or hello named, for a tool
// run with --resolve-destinations: one thread asks the system's resolver (getnameinfo,
// which may send queries of its own) for each address at most once. ask() and take() may
// be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "destinations/DnsAnswers.hpp"
#include "support/Mutex.hpp"

namespace vantry::usage {

class ReverseNames {
 public:
  // Addresses waiting for a lookup at most; more are not asked for until there is room.
  static constexpr std::size_t kMaxWaiting = 64;
  // Addresses ever asked for at most; then the set starts again, so the memory is bounded.
  static constexpr std::size_t kMaxAsked = 4096;

  ReverseNames();
  ~ReverseNames();  // stops and joins the lookup thread
  ReverseNames(const ReverseNames&) = delete;
  ReverseNames& operator=(const ReverseNames&) = delete;

  // Queues a lookup of a numeric address unless it was asked for before.
  void ask(const std::string& address) EXCLUDES(mutex_);
  // The names found since the last call; an address without a name gives none.
  std::vector<NamedAddress> take() EXCLUDES(mutex_);

 private:
  void run();

  Mutex mutex_;
  CondVar wake_;
  std::deque<std::string> waiting_ GUARDED_BY(mutex_);
  std::set<std::string> asked_ GUARDED_BY(mutex_);
  std::vector<NamedAddress> found_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vantry::usage
