// The flow host of Linux: the kernel's netfilter queue feeds the content-filter layer
// with real flows. A flow is a connection-tracking entry; its first queued packet makes a
// new flow for the provider, its packets with payload are the data pieces of watched
// flows, and verdicts become kernel verdicts and connection marks. All packet work runs
// on the host's one thread; `resumeFlow` may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "platform/contentfilter/ContentFilter.hpp"
#include "platform/system/Uptime.hpp"
#include "platform/contentfilter/NetfilterRules.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class ProcessOrigins;

class NetfilterFlowHost final : public FlowHost {
 public:
  struct Options {
    // This queue and the next take packets whole; the two after them cut the large
    // segments of slowed TCP connections to wire size.
    std::uint16_t queueBase = 7340;
    std::uint32_t queueLength = 8192;   // kernel limit per queue
    std::size_t heldPerFlow = 1024;     // packets held behind one paused flow
    std::size_t heldTotal = 4096;       // packets held in all; stays below the kernel limit
    // Payload bytes held in all: a segmentation offload packet carries up to 64 KiB.
    std::size_t heldBytesTotal = 16 * 1024 * 1024;
    double tcpIdleSeconds = 3600;       // a watched flow without packets is forgotten
    double udpIdleSeconds = 120;
    std::optional<NetfilterRules::Backend> backend;  // detected when absent
    // Who holds each flow's socket; this machine's processes when absent.
    std::shared_ptr<ProcessOrigins> origins;
  };

  struct Counters {
    std::uint64_t packets = 0;
    std::uint64_t newFlows = 0;
    std::uint64_t released = 0;
    std::uint64_t blocked = 0;
    std::uint64_t held = 0;
    std::uint64_t overflowDrops = 0;  // packets dropped because the hold limits were reached
    std::uint64_t lostMessages = 0;   // times the queue socket overflowed
    std::uint64_t kernelDrops = 0;    // packets the kernel dropped for a full queue or socket
    std::uint64_t slowedConnections = 0;  // TCP connections moved to the cutting queues
    std::uint64_t cutPackets = 0;         // packets read from the cutting queues
    std::uint64_t batchVerdicts = 0;      // verdicts that let a run of packets go at once
  };

  NetfilterFlowHost(Options options, const UptimeClock& uptime,
                    std::shared_ptr<spdlog::logger> log);
  // Stops as `stop` does.
  ~NetfilterFlowHost() override;
  NetfilterFlowHost(const NetfilterFlowHost&) = delete;
  NetfilterFlowHost& operator=(const NetfilterFlowHost&) = delete;

  // Binds the queues, installs the rules (removing leftovers first) and starts the
  // host thread with one provider from `make`. False, with nothing left installed,
  // when not running as root or when the queue or the rules cannot be set up.
  bool startSystemExtensionMode(ProviderFactory make) override;
  void resumeFlow(const std::shared_ptr<FilterFlow>& flow, const DataVerdict& verdict) override;
  // Switches the rules' epoch on the host thread, soon: connections released so far are
  // queued again and judged as new flows.
  void policyBecameActive() override;

  // Removes the rules, lets every held packet go, stops and joins the thread and
  // unbinds the queues. Safe to call more than once.
  void stop();

  bool running() const { return thread_.joinable(); }
  Counters counters() const;

 private:
  class Worker;

  Options options_;
  const UptimeClock& uptime_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<NetfilterRules> rules_;
  mutable Mutex workerMutex_;
  std::shared_ptr<Worker> worker_ GUARDED_BY(workerMutex_);  // resumptions reach it
  std::thread thread_;
};

}  // namespace vantry
