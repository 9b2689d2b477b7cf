#include "usage/UsageTool.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <string>
#include <thread>

#include "platform/bpf/CgroupPaths.hpp"
#include "platform/bpf/ConnectWatch.hpp"
#include "platform/bpf/ProcessWatch.hpp"
#include "platform/bpf/UdpWatch.hpp"
#include "platform/netlink/CountingGaps.hpp"
#include "usage/CallerFile.hpp"
#include "usage/ConnectionResolver.hpp"
#include "usage/ReverseNames.hpp"
#include "platform/capture/NameCapture.hpp"
#include "platform/capture/PacketCapture.hpp"
#include "destinations/DestinationNames.hpp"
#include "platform/netlink/SockDiag.hpp"
#include "usage/SocketCreditFile.hpp"
#include "platform/netlink/SocketOwners.hpp"
#include "platform/netlink/TcpDestroyWatcher.hpp"
#include "usage/UsageSampler.hpp"
#include "platform/process/ProcessEvents.hpp"
#include "sampling/NettopParser.hpp"
#include "sampling/ProcessChange.hpp"

namespace vantry::usage {
namespace {

// `receipt`, when given, goes last, before the header that closes the block.
bool printRows(std::FILE* output, const std::vector<UsageRow>& rows, CgroupPaths& cgroups,
               const std::map<std::int32_t, std::vector<DestinationBytes>>& destinations,
               const DestinationNames& names, ReverseNames* reverse, const std::optional<BlockReceipt>& receipt) {
  for (const UsageRow& row : rows) {
    // The cgroup the process's sockets were made in goes just before its row: the reader
    // names an application by it once the process itself is gone.
    if (auto path = cgroups.pathOf(row.cgroup)) {
      if (std::fprintf(output, "%s\n", NettopParser::cgroupLine(row.pid, *path).c_str()) < 0) return false;
    }
    if (std::fprintf(output, "%s.%d,%llu,%llu,\n", row.name.c_str(), row.pid,
                     static_cast<unsigned long long>(row.bytesIn),
                     static_cast<unsigned long long>(row.bytesOut)) < 0) {
      return false;
    }
    // Its bytes by remote address follow the row, each with the name the process
    // learned for that address, when it was seen.
    if (auto found = destinations.find(row.pid); found != destinations.end()) {
      for (DestinationBytes destination : found->second) {
        if (auto name = names.nameOf(destination.address)) {
          destination.name = *name;
        } else if (reverse) {
          reverse->ask(destination.address);  // for the next blocks
        }
        if (std::fprintf(output, "%s\n", NettopParser::destinationLine(row.pid, destination).c_str()) < 0) return false;
      }
    }
  }
  if (receipt && std::fprintf(output, "%s\n", receipt->line().c_str()) < 0) return false;
  // The next interval's header goes out at once: a reader sees this block as complete
  // now rather than one interval later.
  return std::fprintf(output, "%.*s\n", static_cast<int>(UsageTool::kHeader.size()), UsageTool::kHeader.data()) >= 0 && std::fflush(output) == 0;
}

// The change line of a kernel event about a whole process; absent for events about other
// threads than a process's first, which change no process's facts.
std::optional<ProcessChange> changeOf(const ProcessEvent& event) {
  switch (event.kind) {
    case ProcessEventKind::fork:
      if (event.pid != event.tgid) return std::nullopt;  // a new thread
      return ProcessChange{ProcessChange::Kind::started, event.tgid, event.parentTgid};
    case ProcessEventKind::exec:
      return ProcessChange{ProcessChange::Kind::replaced, event.tgid, 0};
    case ProcessEventKind::uid:
    case ProcessEventKind::gid:
      return ProcessChange{ProcessChange::Kind::credentials, event.tgid, 0};
    case ProcessEventKind::exit:
      if (event.pid != event.tgid) return std::nullopt;
      return ProcessChange{ProcessChange::Kind::ended, event.tgid, 0};
  }
  return std::nullopt;
}

// Writes every change that waits; false when the output can no longer be written. A
// process that started and ended among them is left out altogether, and one that ended
// is told by its end alone: what it was no longer matters to a reader. The processes
// that started (and their parents) or replaced their program are added to `fresh`.
bool printChanges(std::FILE* output, ProcessEventFeed& events, std::vector<std::int32_t>& fresh) {
  std::vector<ProcessChange> changes;
  const auto drained = events.drain([&](const ProcessEvent& event) {
    auto change = changeOf(event);
    if (change && (changes.empty() || !(changes.back() == *change))) changes.push_back(*change);
  });
  std::set<std::int32_t> started, ended;
  for (const auto& change : changes) {
    if (change.kind == ProcessChange::Kind::started) started.insert(change.pid);
    if (change.kind == ProcessChange::Kind::ended) ended.insert(change.pid);
  }
  for (const auto& change : changes) {
    if (ended.contains(change.pid) && (started.contains(change.pid) || change.kind != ProcessChange::Kind::ended)) {
      continue;
    }
    if (change.kind == ProcessChange::Kind::started || change.kind == ProcessChange::Kind::replaced) {
      fresh.push_back(change.pid);
      if (change.parent > 0) fresh.push_back(change.parent);
    }
    if (std::fprintf(output, "%s\n", change.line().c_str()) < 0) return false;
  }
  if (drained.lost && std::fprintf(output, "%s\n", ProcessChange{ProcessChange::Kind::lost}.line().c_str()) < 0) {
    return false;
  }
  return changes.empty() && !drained.lost ? true : std::fflush(output) == 0;
}

constexpr auto kGatherChanges = std::chrono::milliseconds(20);

// Waits until `deadline`, writing process changes as they come (and adding the new
// processes to `fresh`); false when the output can no longer be written.
bool waitReporting(std::FILE* output, std::unique_ptr<ProcessEventFeed>& events,
                   std::chrono::steady_clock::time_point deadline, std::vector<std::int32_t>& fresh) {
  if (!events) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd ready{events->wakeFd(), POLLIN, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (count < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    if (count <= 0) continue;
    // Changes come in bursts (a shell pipeline, a build): those of the next moments are
    // gathered into one write, so the reader wakes once for them, and a process that
    // starts and ends within it is never reported.
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + kGatherChanges));
    try {
      if (!printChanges(output, *events, fresh)) return false;
    } catch (const std::system_error&) {
      // The reader is told that changes are no longer reported, and reads processes
      // itself from now on.
      events.reset();
      const std::string stopped = ProcessChange{ProcessChange::Kind::stopped}.line();
      if (std::fprintf(output, "%s\n", stopped.c_str()) < 0 || std::fflush(output) != 0) return false;
      std::this_thread::sleep_until(deadline);
      return true;
    }
  }
}

}  // namespace

UsageTool::UsageTool(UsageToolOptions options, std::FILE* output, std::FILE* diagnostics)
    : options_(options), output_(output), diagnostics_(diagnostics) {}

int UsageTool::run() {
  try {
    SockDiag diag;
    SocketOwners owners;
    CgroupPaths cgroups;
    UsageSampler sampler;
    std::vector<CountingGap> gaps;
    if (!CountingGaps::seesOtherUsersSockets()) {
      gaps.push_back({"other users' processes", "their sockets cannot be read without CAP_SYS_PTRACE"});
      std::fprintf(diagnostics_, "vantry-usage: other users' processes are not counted (%s)\n",
                   gaps.back().reason.c_str());
    }
    std::unique_ptr<TcpDestroyWatcher> destroyed = TcpDestroyWatcher::start();
    if (!destroyed) {
      gaps.push_back({"TCP connections that close between samples", "destroy notifications need CAP_NET_ADMIN"});
      std::fprintf(diagnostics_,
                   "vantry-usage: TCP connections that close between samples are not counted "
                   "(destroy notifications need CAP_NET_ADMIN)\n");
    }
    // UDP is counted per socket in the kernel where it allows it, else from captured
    // packets, which lose the datagrams of processes that end before they are named.
    std::string udpWatchError;
    std::unique_ptr<UdpWatch> udpWatch = UdpWatch::start(udpWatchError);
    std::unique_ptr<PacketCapture> capture;
    if (!udpWatch) {
      std::string captureError;
      capture = PacketCapture::start(captureError);
      if (!capture) {
        gaps.push_back({"UDP", captureError});
        std::fprintf(diagnostics_, "vantry-usage: UDP is not counted (%s; %s)\n", udpWatchError.c_str(),
                     captureError.c_str());
      } else {
        gaps.push_back({"UDP of processes that end within moments", udpWatchError});
        std::fprintf(diagnostics_,
                     "vantry-usage: UDP is counted from captured packets, which can miss processes "
                     "that end within moments (%s)\n",
                     udpWatchError.c_str());
      }
    }
    // Remote addresses are named from the DNS answers and TLS and QUIC hellos on the wire.
    std::string nameError;
    std::unique_ptr<NameCapture> nameCapture = NameCapture::start(nameError);
    if (!nameCapture) {
      gaps.push_back({"the host names of destinations", nameError});
      std::fprintf(diagnostics_, "vantry-usage: destinations are shown by address only (%s)\n", nameError.c_str());
    }
    DestinationNames names;
    std::unique_ptr<ReverseNames> reverse;
    if (options_.resolveDestinations) reverse = std::make_unique<ReverseNames>();
    // Connections are named by connect() itself where the kernel allows it, else by
    // their first packet, which now and then loses the race against the shortest
    // connections on a busy machine.
    std::string watchError;
    std::unique_ptr<ConnectWatch> watch = ConnectWatch::start(watchError);
    std::unique_ptr<ConnectionResolver> resolver;
    if (!watch) {
      gaps.push_back({"the program of the shortest TCP connections", watchError});
      std::string resolverError;
      resolver = ConnectionResolver::start(resolverError);
      std::fprintf(diagnostics_,
                   "vantry-usage: short TCP connections are named from captured packets (%s)\n",
                   watchError.c_str());
    }
    // A run started soon after another resumes from its per-socket counts: its first block
    // then holds only bytes nobody counted yet, and the mark tells the reader so.
    // With a committed file it resumes from the last block its reader stored, so blocks
    // the reader took but never stored (it was killed, say) are counted again.
    std::optional<SocketCreditFile> credits;
    if (options_.resumeFile) credits.emplace(*options_.resumeFile);
    std::optional<CommittedBlockFile> committed;
    if (options_.committedFile) committed.emplace(*options_.committedFile);
    SavedCredits unstored{BlockReceipt::newRun(), SocketCreditFile::bootClock(), {}};
    std::uint64_t sequence = 0;
    bool resumed = false;
    if (credits) {
      if (auto saved = credits->load(SocketCreditFile::bootClock())) {
        std::optional<BlockReceipt> stored;
        if (committed) {
          if (const auto text = readCallersFile(committed->path())) stored = CommittedBlockFile::parse(*text);
        } else if (!saved->byBlock.empty()) {
          stored = BlockReceipt{saved->run, saved->byBlock.rbegin()->first};
        }
        auto point = saved->resumePoint(stored);
        sampler.resume(point);
        unstored.byBlock[sequence] = std::move(point);
        resumed = true;
      }
    }
    bool saveFailed = false;
    std::fflush(diagnostics_);
    CountingGaps::write(gaps);

    if (resumed && std::fprintf(output_, "%.*s\n", static_cast<int>(kResumedMark.size()), kResumedMark.data()) < 0) return 0;
    if (std::fprintf(output_, "%.*s\n", static_cast<int>(kHeader.size()), kHeader.data()) < 0) return 0;
    // Changes are reported from after the first header: a reader that cuts blocks takes
    // nothing before it for a row.
    // The kernel's process connector where it answers (the initial network namespace),
    // else the process tracepoints, which answer in any.
    std::unique_ptr<ProcessEventFeed> processEvents;
    if (options_.processChanges) {
      try {
        processEvents = std::make_unique<ProcessEvents>();
      } catch (const std::system_error& error) {
        std::string watchError;
        if (auto watch = ProcessWatch::start(watchError)) {
          if (!watch->reportsCredentials()) {
            std::fprintf(diagnostics_, "vantry-usage: changes of a process's user are not reported (%s)\n",
                         "the kernel refuses a probe on its credentials");
          }
          processEvents = std::move(watch);
        } else {
          std::fprintf(diagnostics_, "vantry-usage: process changes are not reported (%s; %s)\n", error.what(),
                       watchError.c_str());
        }
        std::fflush(diagnostics_);
      }
    }
    std::vector<std::int32_t> freshProcesses;
    auto interval = std::chrono::seconds(options_.intervalSeconds);
    auto next = std::chrono::steady_clock::now();
    for (int sample = 1;; ++sample) {
      IntervalReading reading;
      reading.tcp = diag.tcpSockets();
      if (capture || udpWatch) reading.udp = diag.udpSockets();
      // Read after the dump: a socket made in between has its owner in its entry.
      if (udpWatch) reading.udpCounts = udpWatch->read();
      std::vector<std::uint32_t> inodes;
      inodes.reserve(reading.tcp.size() + reading.udp.size());
      for (const TcpSocket& socket : reading.tcp) inodes.push_back(socket.inode);
      for (const UdpSocket& socket : reading.udp) inodes.push_back(socket.inode);
      // New sockets are looked for first in the processes that hold some already and the
      // ones that started since the last interval.
      owners.update(inodes, freshProcesses);
      freshProcesses.clear();
      // Destroyed sockets after the dump (a socket in both is settled by its final
      // counters), and connection owners after those (a connection is named before it ends).
      if (destroyed) reading.destroyed = destroyed->takeDestroyed();
      // A closed socket's received count still holds its peer's FIN, if one came: the
      // kernel program noted it as the socket closed, before the notification was sent.
      if (watch) {
        for (TcpSocket& socket : reading.destroyed) {
          if (socket.state == TcpSocket::kClose && socket.bytesReceived > 0 &&
              watch->takePeerFinReceived(socket.cookie)) --socket.bytesReceived;
        }
      }
      if (watch) reading.connectionOwners = watch->take();
      if (resolver) {
        reading.connectionOwners = resolver->take();
        std::set<std::int32_t> holders;
        for (const TcpSocket& socket : reading.tcp) {
          auto owner = owners.all().find(socket.inode);
          if (owner != owners.all().end()) holders.insert(owner->second.pid);
        }
        resolver->setSocketHolders(std::vector<std::int32_t>(holders.begin(), holders.end()));
      }
      if (capture) reading.udpTraffic = capture->take();
      std::vector<UsageRow> rows = sampler.sample(reading, owners.all());
      // Taken after the sample: a name answered before a connection's bytes is known by
      // the time they are printed.
      // A reverse name only stands in where nothing the program learned itself named the
      // address; what it learned wins, also later.
      if (reverse) {
        for (const NamedAddress& named : reverse->take()) {
          if (!names.nameOf(named.address)) names.learn(named.address, named.name);
        }
      }
      if (nameCapture) {
        for (const NamedAddress& named : nameCapture->take()) names.learn(named.address, named.name);
      }
      const BlockReceipt receipt{unstored.run, ++sequence};
      // Saved before the block goes out: a run killed in between has its successor resume
      // from a stored block (this one is then counted again) or, without a committed file,
      // loses this block rather than having it counted a second time.
      if (credits) {
        unstored.byBlock[receipt.sequence] = sampler.credits();
        if (!committed) {
          unstored.forgetBefore(receipt.sequence);
        } else if (auto stored = committed->load(); stored && stored->run == unstored.run) {
          unstored.forgetBefore(stored->sequence);
        }
        while (unstored.byBlock.size() > kMaxUnstoredBlocks) unstored.byBlock.erase(unstored.byBlock.begin());
        try {
          if (credits->save(unstored, SocketCreditFile::bootClock()) ==
              SocketCreditFile::SaveOutcome::takenOver) {
            // A later run counts now; this one's reader has gone.
            std::fprintf(diagnostics_, "vantry-usage: a later run has taken over the socket counts; stopping\n");
            return 0;
          }
          saveFailed = false;
        } catch (const std::system_error& error) {
          if (!saveFailed) {
            std::fprintf(diagnostics_, "vantry-usage: cannot save the socket counts: %s\n", error.what());
            std::fflush(diagnostics_);
          }
          saveFailed = true;
        }
      }
      // Only a reader that keeps receipts is given them.
      if (!printRows(output_, rows, cgroups, sampler.destinations(), names, reverse.get(), committed ? std::optional(receipt) : std::nullopt)) return 0;
      if (options_.samples > 0 && sample >= options_.samples) return 0;
      next += interval;
      if (!waitReporting(output_, processEvents, next, freshProcesses)) return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(diagnostics_, "vantry-usage: %s\n", error.what());
    return 1;
  }
}

}  // namespace vantry::usage
