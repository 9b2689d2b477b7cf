// The origins of flows: what the process holding a flow's socket is (its user, control
// groups and executable), read from /proc once and kept while it holds. With the kernel's
// process events a process's entry goes the moment the kernel reports that it executed
// another program, changed its user or group, or ended, and every entry goes when events
// were lost. Without them (not root, or outside the initial network namespace) an entry is
// checked on each use against the process's start time, executable and /proc owner.
// Any thread: one lock guards the entries and the event socket; /proc is read outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/contentfilter/ContentFilter.hpp"
#include "platform/process/ProcessEvents.hpp"
#include "sampling/ProcessInfoSource.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class ProcessOrigins {
 public:
  static constexpr std::size_t cacheLimit = 4096;  // a cache this full is emptied first

  // Follows `events` when given; otherwise checks stamps. Executables and owners come from
  // `processes`, control groups and stamps from below `procRoot`.
  ProcessOrigins(std::shared_ptr<const ProcessInfoSource> processes, std::string procRoot,
                 std::optional<ProcessEvents> events);
  // The processes of this machine, following its process events when the kernel offers
  // them to this process; why it does not is kept in withoutEvents().
  static std::shared_ptr<ProcessOrigins> ofThisMachine();

  // The origin of `pid`; absent when the process is gone or its executable cannot be read.
  // Events that arrived before the call are applied first, so a process that changed
  // before it opened the flow is read as its new self.
  std::optional<FlowOrigin> originOf(std::int32_t pid) EXCLUDES(mutex_);

  bool followsEvents() const { return !withoutEvents_; }
  // Why process events are not followed; absent when they are.
  const std::optional<std::string>& withoutEvents() const { return withoutEvents_; }
  // How many times a process was read afresh; for tests and measurements.
  std::uint64_t processReads() const EXCLUDES(mutex_);

 private:
  // What tells one process from a later one with the same pid, from itself after an exec,
  // or after it changed its user, where no events say so.
  struct Stamp {
    std::uint64_t startTime = 0;
    std::uint32_t owner = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Known {
    FlowOrigin origin;
    std::optional<Stamp> stamp;  // only without events
  };

  std::optional<Stamp> stampOf(std::int32_t pid) const;
  std::optional<FlowOrigin> read(std::int32_t pid) const;
  void applyEvents() REQUIRES(mutex_);
  void remember(const FlowOrigin& origin, std::optional<Stamp> stamp) REQUIRES(mutex_);

  std::shared_ptr<const ProcessInfoSource> processes_;
  std::string procRoot_;
  std::optional<std::string> withoutEvents_;
  mutable Mutex mutex_;
  std::optional<ProcessEvents> events_ GUARDED_BY(mutex_);
  std::unordered_map<std::int32_t, Known> known_ GUARDED_BY(mutex_);
  // The processes being read outside the lock, with how many of them are being read and
  // how many events reached each meanwhile: a reading an event overtook is not kept.
  struct Reading {
    int readers = 0;
    std::uint64_t events = 0;
  };
  std::unordered_map<std::int32_t, Reading> reading_ GUARDED_BY(mutex_);
  std::uint64_t nextGeneration_ GUARDED_BY(mutex_) = 1;
  std::uint64_t processReads_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vantry
