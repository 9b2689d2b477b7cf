// The host names applications learned for remote addresses, from DNS answers and from
// the server names of their TLS and QUIC hellos; the latest name for an address wins.
// Bounded: when the newer of its two generations is full, the older one goes, so a name
// seen within the last `capacity` names is always kept. One thread's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantry {

class DestinationNames {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit DestinationNames(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void learn(const std::string& address, const std::string& name);
  // The name last learned for the address; absent when none is kept.
  std::optional<std::string> nameOf(const std::string& address) const;

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, std::string> current_;
  std::unordered_map<std::string, std::string> previous_;
};

}  // namespace vantry
