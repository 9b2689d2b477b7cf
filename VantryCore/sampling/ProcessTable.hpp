// The process facts of a ProcessInfoSource kept between reads and dropped when a process
// change says they went stale: a process's executable, owner, application and kind are
// read once and kept until it replaces its program, changes its user or ends. Until the
// first change arrives, and from a stop until changes come again, it reads through; the
// list of processes is read whole at the first call after a loss or rescan(). Thread-safe; the lock
// is never held while the source reads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sampling/ProcessChange.hpp"
#include "sampling/ProcessInfoSource.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class ProcessTable final : public ProcessInfoSource {
 public:
  // Says whether a process the changes name is to be left out of the list, as the
  // source's own list leaves it out (our own processes, say); asked once per process, and
  // not for a process forked by one in the list, which is never left out (what the source
  // leaves out is a whole family of processes, never a child of one it lists).
  using Excluded = std::function<bool(std::int32_t pid)>;

  explicit ProcessTable(std::shared_ptr<const ProcessInfoSource> source, Excluded excluded = nullptr);

  // Follows a change. True iff it may change which application a process belongs to (a
  // new program, another user, a loss): the caller judges processes again soon.
  bool apply(const ProcessChange& change);
  // The safety net against changes the report never carried. While following, reads the
  // list again at once, adds and drops what it missed, and checks every process's
  // ProcessInfoSource::changeStamp against the one the last rescan saw, and the owner of
  // root's programs: the facts of a process whose stamp differs (or that has none) or
  // that is no longer root's are dropped, to be read when next asked for. Otherwise the next allPids() reads the whole list and every fact is dropped.
  void rescan();
  // True once changes arrive, so the kept list is trusted.
  bool following() const;

  std::vector<std::int32_t> allPids() const override;
  // While changes are followed: the processes that changes named since `version`, so a
  // caller redoes its work for those alone; the whole list after a loss, stop or rescan.
  std::optional<PidListChanges> pidsSince(std::optional<std::uint64_t> version) const override;
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;
  std::optional<std::uint32_t> ownerUid(std::int32_t pid) const override;
  std::optional<BundleInfo> bundleInfo(const std::string& appPath) const override;
  std::optional<LaunchedApp> launchedApp(std::int32_t pid) const override;
  std::optional<LaunchedApp> launchedAppInCgroup(const std::string& path) const override;
  bool isSystemService(std::int32_t pid) const override;
  std::optional<std::string> userName(std::uint32_t uid) const override;

 private:
  // What was read of one process; each fact absent until first asked for.
  struct Facts {
    std::optional<std::optional<std::string>> executable;
    std::optional<std::optional<std::uint32_t>> owner;
    std::optional<std::optional<LaunchedApp>> launched;
    std::optional<bool> systemService;
  };
  // The kept value of `field` for `pid`, or what `read` returns, kept when the table
  // follows changes and nothing made it stale meanwhile.
  template <typename Value, typename Read>
  Value remembered(std::int32_t pid, std::optional<Value> Facts::*field, Read read) const;

  const std::shared_ptr<const ProcessInfoSource> source_;
  const Excluded excluded_;
  mutable Mutex mutex_;
  bool following_ GUARDED_BY(mutex_) = false;
  // Read whole once after each rescan; changes keep it since.
  mutable std::optional<std::set<std::int32_t>> pids_ GUARDED_BY(mutex_);
  // Named by changes and not yet asked about with `excluded_`.
  mutable std::set<std::int32_t> unchecked_ GUARDED_BY(mutex_);
  mutable std::map<std::int32_t, Facts> facts_ GUARDED_BY(mutex_);
  // Each process's change stamp at the last full read or rescan, while nothing changed it since.
  mutable std::map<std::int32_t, std::uint64_t> stamps_ GUARDED_BY(mutex_);
  // Drops what is kept of one process and notes it for pidsSince().
  void forget(std::int32_t pid) REQUIRES(mutex_);
  // Adds a process that changes name to the list, or to unchecked_ when it is to be asked about.
  void add(std::int32_t pid) REQUIRES(mutex_);

  // Bumped by every change and rescan, so a read that raced one is not kept.
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  // The process each change since journalStart_ named, by the generation it made, oldest
  // first; bounded, the oldest dropped first (a caller that asks about older ones is then
  // given the whole list).
  static constexpr std::size_t kJournalLimit = 1 << 16;
  std::deque<std::pair<std::uint64_t, std::int32_t>> journal_ GUARDED_BY(mutex_);
  std::uint64_t journalStart_ GUARDED_BY(mutex_) = 0;
  // Forgets every change: the list is read whole again.
  void restart() REQUIRES(mutex_);
  void note(std::int32_t pid) REQUIRES(mutex_);
};

}  // namespace vantry
