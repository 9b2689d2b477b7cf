#include "platform/contentfilter/NetfilterRules.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "platform/system/Spawn.hpp"

namespace vantry {
namespace {

struct CommandResult {
  int status = -1;     // exit status; -1 when the program could not be started
  std::string output;  // standard output and error together
};

// Runs a program found on PATH with `arguments` (no shell), feeding it `input`.
CommandResult run(const std::vector<std::string>& arguments, const std::string& input = {}) {
  CommandResult result;
  PipeEnds in = makePipe();
  PipeEnds out = makePipe();
  if (!in.read || !out.read) return result;
  SpawnOptions options;
  options.argv = arguments;
  options.descriptors = {{0, in.read.get()}, {1, out.write.get()}, {2, out.write.get()}};
  std::optional<SpawnedChild> child;
  try {
    child.emplace(spawnProcess(options));
  } catch (const SpawnError& error) {
    result.output = std::strerror(error.error());
    return result;
  }
  in.read.reset();
  out.write.reset();
  // The scripts are a few kilobytes: far below a pipe's buffer, so writing everything
  // before reading cannot dead-lock.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  in.write.reset();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = child->wait();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void require(const std::vector<std::string>& arguments, const std::string& input = {}) {
  CommandResult result = run(arguments, input);
  if (result.status == 0) return;
  std::string command;
  for (const auto& argument : arguments) command += (command.empty() ? "" : " ") + argument;
  throw NetfilterError(fmt::format("{} failed ({}): {}", command, result.status, result.output));
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

// The hooks of our chains, as they are inserted (and deleted again) in each table.
struct Jump {
  const char* table;
  std::vector<std::string> rule;
};

std::vector<Jump> jumps() {
  const std::string chain = NetfilterRules::chainName;
  return {
      {"mangle", {"OUTPUT", "!", "-o", "lo", "-j", chain}},
      {"mangle", {"INPUT", "!", "-i", "lo", "-j", chain}},
      {"filter", {"OUTPUT", "-j", chain}},
      {"filter", {"INPUT", "-j", chain}},
  };
}

void removeIptables(const char* program) {
  for (const Jump& jump : jumps()) {
    // A crashed run may have left several copies of a jump.
    for (int i = 0; i < 64; ++i) {
      std::vector<std::string> arguments{program, "-w", "-t", jump.table, "-D"};
      arguments.insert(arguments.end(), jump.rule.begin(), jump.rule.end());
      if (run(arguments).status != 0) break;
    }
  }
  for (const char* table : {"mangle", "filter"}) {
    run({program, "-w", "-t", table, "-F", NetfilterRules::chainName});
    run({program, "-w", "-t", table, "-X", NetfilterRules::chainName});
  }
}

bool nftHasTable() {
  return run({"nft", "list", "table", "inet", NetfilterRules::nftTable}).status == 0;
}

}  // namespace

NetfilterRules::Backend NetfilterRules::detect() {
  // A chain without a hook sees no traffic, so the probe cannot disturb the host; the
  // kernel still refuses the rule when its queue expression is missing.
  const std::string probe =
      "add table inet vantry_probe\n"
      "add chain inet vantry_probe probe\n"
      "add rule inet vantry_probe probe meta l4proto tcp queue num 0 bypass\n";
  bool queueWorks = run({"nft", "-f", "-"}, probe).status == 0;
  run({"nft", "delete", "table", "inet", "vantry_probe"});
  return queueWorks ? Backend::nftables : Backend::iptables;
}

namespace {

// The mangle rule that lets connections released in `epoch` skip the queues, without
// its "-A VANTRY" or "-R VANTRY 4" head.
std::string epochMatch(int epoch) {
  return fmt::format("-m connmark --mark {}/{} -j RETURN", hex(NetfilterRules::releasedMarkOf(epoch)),
                     hex(NetfilterRules::releasedMark | NetfilterRules::epochMark));
}

constexpr int kEpochRule = 4;  // its place in the mangle chain
constexpr const char* kEpochSet = "released_epoch";

// TCP header lengths in 32-bit words: 5 without options, up to 15.
constexpr int kShortestTcpHeader = 5;
constexpr int kLongestTcpHeader = 15;

// Mangle rules (without their "-A VANTRY " head) that let a TCP segment without payload
// and without SYN, FIN or RST skip the queues: a bare acknowledgement carries no bytes to
// count and nothing the host follows a flow by, and on a download it is every other
// packet. The payload is empty when the IP length is exactly the headers' (an IPv4
// header without options, an IPv6 one with TCP right after it), one rule per TCP header
// length.
std::vector<std::string> emptySegmentMatches(bool ipv6) {
  std::vector<std::string> matches;
  for (int words = kShortestTcpHeader; words <= kLongestTcpHeader; ++words) {
    const int length = (ipv6 ? 40 : 20) + 4 * words;
    const std::string header = ipv6 ? fmt::format("4>>8&0xFF=6&&52>>28={}", words)
                                    : fmt::format("0>>24=0x45&&32>>28={}", words);
    matches.push_back(fmt::format(
        "-p tcp --tcp-flags SYN,FIN,RST NONE -m length --length {} -m u32 --u32 {} -j RETURN", length,
        header));
  }
  return matches;
}

}  // namespace

std::string NetfilterRules::epochRule(int epoch) {
  return fmt::format("-A {} {}\n", chainName, epochMatch(epoch));
}

std::string NetfilterRules::iptablesScript(bool ipv6) const {
  return iptablesScript(ipv6, EmptySegments::skipQueues);
}

std::string NetfilterRules::iptablesScript(bool ipv6, EmptySegments empty) const {
  const std::string chain = chainName;
  const std::string mask = hex(markMask);
  const std::string blocked = hex(blockedMark) + "/" + mask;
  std::string script = "*mangle\n:" + chain + " - [0:0]\n";
  // A packet whose verdict carried a mark comes back through the chain (the queue's
  // repeat verdict): the mark is copied to its connection (replacing an earlier one) and
  // cleared from the packet; a blocked connection, or one released in the current epoch,
  // is not queued again.
  script += fmt::format("-A {0} -m mark ! --mark 0x0/{1} -j CONNMARK --save-mark --nfmask {1} --ctmask {1}\n", chain, mask);
  script += fmt::format("-A {0} -m mark ! --mark 0x0/{1} -j MARK --set-xmark 0x0/{1}\n", chain, mask);
  script += fmt::format("-A {0} -m connmark --mark {1}/{1} -j RETURN\n", chain, hex(blockedMark));
  // Rule 4, the one switchEpoch replaces: connections released in the current epoch.
  script += epochRule(epoch_);
  if (empty == EmptySegments::skipQueues) {
    for (const std::string& match : emptySegmentMatches(ipv6)) script += "-A " + chain + " " + match + "\n";
  }
  // A slowed connection's packets go to the queues that cut large segments.
  script += fmt::format(
      "-A {} -p tcp -m connmark --mark {}/{} -m conntrack --ctdir ORIGINAL -j NFQUEUE --queue-num {} --queue-bypass\n",
      chain, hex(slowedMark), hex(slowedMark), queueBase_ + 2);
  script += fmt::format(
      "-A {} -p tcp -m connmark --mark {}/{} -m conntrack --ctdir REPLY -j NFQUEUE --queue-num {} --queue-bypass\n",
      chain, hex(slowedMark), hex(slowedMark), queueBase_ + 3);
  for (const char* protocol : {"tcp", "udp"}) {
    script += fmt::format("-A {} -p {} -m conntrack --ctdir ORIGINAL -j NFQUEUE --queue-num {} --queue-bypass\n",
                          chain, protocol, queueBase_);
    script += fmt::format("-A {} -p {} -m conntrack --ctdir REPLY -j NFQUEUE --queue-num {} --queue-bypass\n",
                          chain, protocol, queueBase_ + 1);
  }
  script += fmt::format("-I OUTPUT 1 ! -o lo -j {0}\n-I INPUT 1 ! -i lo -j {0}\nCOMMIT\n", chain);
  // Blocked connections are rejected rather than dropped, so that a blocked application's
  // connect fails at once instead of waiting for its time-out. REJECT lives in "filter".
  // The resets and ICMP errors the rejection itself sends belong to the same connection;
  // they must pass, or the application would never hear of the refusal.
  script += "*filter\n:" + chain + " - [0:0]\n";
  script += fmt::format(
      "-A {} -p tcp ! --tcp-flags RST RST -m connmark --mark {} -j REJECT --reject-with tcp-reset\n",
      chain, blocked);
  script += fmt::format("-A {} -p udp -m connmark --mark {} -j REJECT --reject-with {}\n", chain,
                        blocked, ipv6 ? "icmp6-adm-prohibited" : "icmp-admin-prohibited");
  script += fmt::format("-I OUTPUT 1 -j {0}\n-I INPUT 1 -j {0}\nCOMMIT\n", chain);
  return script;
}

std::string NetfilterRules::nftScript() const {
  const std::string table = nftTable;
  const std::string mask = hex(markMask);
  const std::string blocked = hex(blockedMark);
  const std::string keep = hex(~markMask);
  std::string script = "table inet " + table + " {\n";
  script += "  chain output {\n    type filter hook output priority mangle; policy accept;\n"
            "    oifname \"lo\" return\n    jump flows\n  }\n";
  script += "  chain input {\n    type filter hook input priority mangle; policy accept;\n"
            "    iifname \"lo\" return\n    jump flows\n  }\n";
  // The released mark of the current epoch; switchEpoch swaps the element atomically.
  script += fmt::format("  set {} {{\n    type mark\n    elements = {{ {} }}\n  }}\n", kEpochSet,
                        hex(releasedMarkOf(epoch_)));
  script += "  chain flows {\n";
  // A verdict's mark replaces the connection's marks of ours (an earlier epoch's too).
  for (const std::string& mark : {hex(releasedMarkOf(0)), hex(releasedMarkOf(1)), blocked, hex(slowedMark)}) {
    script += fmt::format("    meta mark & {0} == {1} ct mark set ct mark & {2} | {1} meta mark set meta mark & {2}\n",
                          mask, mark, keep);
  }
  script += fmt::format(
      "    ct mark & {0} == {1} meta l4proto tcp tcp flags & rst == 0 reject with tcp reset\n", mask,
      blocked);
  script += fmt::format(
      "    ct mark & {0} == {1} meta l4proto udp reject with icmpx type admin-prohibited\n", mask,
      blocked);
  script += fmt::format("    ct mark & {0} != 0 return\n", blocked);
  script += fmt::format("    ct mark & {0} == @{1} return\n", hex(releasedMark | epochMark), kEpochSet);
  // A TCP segment without payload and without SYN, FIN or RST skips the queues, as in
  // the iptables rules (see emptySegmentMatches).
  for (int words = kShortestTcpHeader; words <= kLongestTcpHeader; ++words) {
    script += fmt::format(
        "    ip hdrlength 5 ip length {} tcp doff {} tcp flags & (syn | fin | rst) == 0 return\n",
        20 + 4 * words, words);
    script += fmt::format(
        "    ip6 nexthdr tcp ip6 length {} tcp doff {} tcp flags & (syn | fin | rst) == 0 return\n",
        4 * words, words);
  }
  script += fmt::format("    ct mark & {0} == {0} meta l4proto tcp ct direction original queue num {1} bypass\n",
                        hex(slowedMark), queueBase_ + 2);
  script += fmt::format("    ct mark & {0} == {0} meta l4proto tcp ct direction reply queue num {1} bypass\n",
                        hex(slowedMark), queueBase_ + 3);
  script += fmt::format("    meta l4proto {{ tcp, udp }} ct direction original queue num {} bypass\n", queueBase_);
  script += fmt::format("    meta l4proto {{ tcp, udp }} ct direction reply queue num {} bypass\n",
                        queueBase_ + 1);
  script += "  }\n}\n";
  return script;
}

void NetfilterRules::install() {
  remove();
  try {
    if (backend_ == Backend::nftables) {
      require({"nft", "-f", "-"}, nftScript());
    } else {
      try {
        require({"iptables-restore", "-w", "--noflush"}, iptablesScript(false));
        require({"ip6tables-restore", "-w", "--noflush"}, iptablesScript(true));
      } catch (const NetfilterError&) {
        // A kernel without the u32 match: bare acknowledgements go through the queues
        // too, as every other packet does.
        remove();
        require({"iptables-restore", "-w", "--noflush"}, iptablesScript(false, EmptySegments::queue));
        require({"ip6tables-restore", "-w", "--noflush"}, iptablesScript(true, EmptySegments::queue));
      }
    }
  } catch (...) {
    remove();
    throw;
  }
}

void NetfilterRules::switchEpoch(int epoch) {
  if (backend_ == Backend::nftables) {
    require({"nft", "-f", "-"}, fmt::format("flush set inet {0} {1}\nadd element inet {0} {1} {{ {2} }}\n",
                                            nftTable, kEpochSet, hex(releasedMarkOf(epoch))));
  } else {
    for (const char* program : {"iptables", "ip6tables"}) {
      std::vector<std::string> arguments{program, "-w", "-t", "mangle", "-R", chainName, std::to_string(kEpochRule)};
      std::istringstream match(epochMatch(epoch));
      for (std::string word; match >> word;) arguments.push_back(word);
      require(arguments);
    }
  }
  epoch_ = epoch;
}

void NetfilterRules::remove() {
  // Both backends are cleaned: an earlier run may have used the other one.
  if (nftHasTable()) run({"nft", "delete", "table", "inet", nftTable});
  removeIptables("iptables");
  removeIptables("ip6tables");
}

}  // namespace vantry
