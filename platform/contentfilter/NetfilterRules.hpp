// The filter's own firewall rules: chains that send the packets of TCP and UDP flows not
// yet released to two netfilter queues (original and reply direction), send TCP
// connections marked slowed to two more queues that take segments at wire size, skip connections
// marked released in the current epoch, and reject connections marked blocked. Switching
// the epoch sends every connection released before back to the queues, to be judged
// again. Bare TCP acknowledgements, with nothing to count, skip the queues. Queues are
// bypassed when no one listens, so traffic keeps flowing if the filter dies. iptables or nftables, as the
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
  static constexpr std::uint32_t markMask = 0x00F00000;
  static constexpr std::uint32_t releasedMark = 0x00100000;  // not queued while its epoch lasts
  static constexpr std::uint32_t blockedMark = 0x00200000;   // rejected from now on
  static constexpr std::uint32_t epochMark = 0x00400000;     // set on releases of epoch 1
  // A slowed TCP connection: queued to the segmented queues (`queueBase + 2` and `+ 3`),
  // whose packets are cut to wire size, so that its bytes move in small pieces.
  static constexpr std::uint32_t slowedMark = 0x00800000;

  // The mark of a connection released in `epoch` (0 or 1).
  static constexpr std::uint32_t releasedMarkOf(int epoch) {
    return releasedMark | (epoch != 0 ? epochMark : 0);
  }
  static constexpr const char* chainName = "VANTRY";
  static constexpr const char* nftTable = "vantry";

  // Packets of the original direction go to `queueBase`, replies to `queueBase + 1`;
  // those of slowed connections to `queueBase + 2` and `queueBase + 3`.
  explicit NetfilterRules(std::uint16_t queueBase, Backend backend)
      : queueBase_(queueBase), backend_(backend) {}

  // nftables when its queue expression is available in this kernel, else iptables.
  static Backend detect();

  // Removes leftovers of an earlier run, then installs the chains and hooks them in.
  // Throws NetfilterError (after removing what it added) when a command fails.
  void install();
  // Removes every rule and chain of ours (of either backend); never throws.
  void remove();
  // From now on only connections released in `epoch` skip the queues: those released in
  // the other epoch are queued again. Throws NetfilterError when the command fails (the
  // old epoch then stays in force).
  void switchEpoch(int epoch);
  // The epoch whose released connections skip the queues; 0 after install.
  int epoch() const { return epoch_; }

  Backend backend() const { return backend_; }
  std::uint16_t queueBase() const { return queueBase_; }

  // Whether bare TCP acknowledgements (no payload, no SYN, FIN or RST) skip the queues.
  enum class EmptySegments { skipQueues, queue };

  // The iptables-restore text for one family ("iptables" or "ip6tables" rules); bare
  // acknowledgements skip the queues unless `empty` says otherwise.
  std::string iptablesScript(bool ipv6) const;
  std::string iptablesScript(bool ipv6, EmptySegments empty) const;
  // The nft script that creates our table.
  std::string nftScript() const;

 private:
  // The mangle chain's rule for connections released in `epoch`, one line of a script.
  static std::string epochRule(int epoch);

  std::uint16_t queueBase_;
  Backend backend_;
  int epoch_ = 0;
};

}  // namespace vantry
