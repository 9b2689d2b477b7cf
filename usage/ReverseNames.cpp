/*
 * Addresses pass from ask() through a bounded queue to one worker thread, which leaves the names
 * it finds for take() to collect. One mutex guards the queue, the set of addresses already asked
 * and the results. Destruction drops addresses still queued but waits for a lookup in progress.
 */
#include "usage/ReverseNames.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <utility>

#include "support/ThreadName.hpp"

namespace vantry::usage {
namespace {

// The name the resolver gives the address; absent when it has none or the text is no
// address.
std::optional<std::string> lookUp(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name fail rather than come back as numeric text.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool fine = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!fine) return std::nullopt;  // nothing a destination line could carry
  }
  // "host.example." is kept as "host.example"; 253 is the longest DNS name without its final dot.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return std::nullopt;
  return name;
}

}  // namespace

// thread_ is declared last, so the mutex, queue and flag exist before run() uses them.
ReverseNames::ReverseNames() : thread_([this] { run(); }) {}

ReverseNames::~ReverseNames() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  thread_.join();
}

void ReverseNames::ask(const std::string& address) {
  {
    MutexLock lock(mutex_);
    // An address refused because the queue is full stays out of asked_, so a later call can still
    // queue it.
    if (waiting_.size() >= kMaxWaiting || asked_.contains(address)) return;
    // Clearing at 4096 entries means earlier addresses can be looked up again.
    if (asked_.size() >= kMaxAsked) asked_.clear();
    asked_.insert(address);
    waiting_.push_back(address);
  }
  wake_.notifyOne();
}

std::vector<NamedAddress> ReverseNames::take() {
  MutexLock lock(mutex_);
  return std::exchange(found_, {});
}

void ReverseNames::run() {
  nameThisThread("reverse-names");
  MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && waiting_.empty()) wake_.wait(mutex_);
    if (stopping_) return;
    const std::string address = std::move(waiting_.front());
    waiting_.pop_front();
    // The lookup may take seconds: never under the lock.
    lock.unlock();
    std::optional<std::string> name = lookUp(address);
    lock.lock();
    if (name) found_.push_back({address, std::move(*name)});
  }
}

}  // namespace vantry::usage
