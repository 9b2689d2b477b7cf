// The filter's own firewall rules: chains that send the packets of TCP and UDP flows not
// yet released to two netfilter queues (original and reply direction), skip connections
// marked released, and reject connections marked blocked. Queues are bypassed when no
// one listens, so traffic keeps flowing if the filter dies. iptables or nftables, as the
// kernel allows. Not thread-safe: one owner (the flow host) calls it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantry {

// A rule command that failed; the message names the command and what it printed.
class NetfilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NetfilterRules {
 public:
  enum class Backend { iptables, nftables };

  // Connection marks, in their own bits so that other users of marks are not disturbed.
  static constexpr std::uint32_t markMask = 0x00300000;
  static constexpr std::uint32_t releasedMark = 0x00100000;  // never queued again
  static constexpr std::uint32_t blockedMark = 0x00200000;   // rejected from now on
  static constexpr const char* chainName = "VANTRY";
  static constexpr const char* nftTable = "vantry";

  // Packets of the original direction go to `queueBase`, replies to `queueBase + 1`.
  explicit NetfilterRules(std::uint16_t queueBase, Backend backend)
      : queueBase_(queueBase), backend_(backend) {}

  // nftables when its queue expression is available in this kernel, else iptables.
  static Backend detect();

  // Removes leftovers of an earlier run, then installs the chains and hooks them in.
  // Throws NetfilterError (after removing what it added) when a command fails.
  void install();
  // Removes every rule and chain of ours (of either backend); never throws.
  void remove();

  Backend backend() const { return backend_; }
  std::uint16_t queueBase() const { return queueBase_; }

  // The iptables-restore text for one family ("iptables" or "ip6tables" rules).
  std::string iptablesScript(bool ipv6) const;
  // The nft script that creates our table.
  std::string nftScript() const;

 private:
  std::uint16_t queueBase_;
  Backend backend_;
};

}  // namespace vantry
