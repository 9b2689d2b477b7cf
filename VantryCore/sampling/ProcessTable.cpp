#include "sampling/ProcessTable.hpp"

namespace vantry {

ProcessTable::ProcessTable(std::shared_ptr<const ProcessInfoSource> source, Excluded excluded)
    : source_(std::move(source)), excluded_(std::move(excluded)) {}

void ProcessTable::add(std::int32_t pid) {
  if (!pids_ || pids_->contains(pid)) return;
  if (excluded_) {
    unchecked_.insert(pid);
  } else {
    pids_->insert(pid);
  }
}

void ProcessTable::restart() {
  pids_.reset();
  unchecked_.clear();
  facts_.clear();
  stamps_.clear();
  journal_.clear();
  journalStart_ = generation_;
}

void ProcessTable::note(std::int32_t pid) {
  journal_.emplace_back(generation_, pid);
  if (journal_.size() > kJournalLimit) {
    journalStart_ = journal_.front().first;
    journal_.pop_front();
  }
}

bool ProcessTable::apply(const ProcessChange& change) {
  MutexLock lock(mutex_);
  ++generation_;
  using Kind = ProcessChange::Kind;
  if (change.kind == Kind::stopped) {
    // Nothing tells of changes any more: every fact is read afresh until they come again.
    following_ = false;
    restart();
    return true;
  }
  if (change.kind == Kind::lost || !following_) {
    // The first change starts the following from a full read; a loss restarts it.
    following_ = true;
    restart();
    return true;
  }
  note(change.pid);
  switch (change.kind) {
    case Kind::started:
      // A fork runs its parent's program as its parent's user: nothing to judge until it
      // replaces the program. The child of a listed process is listed without asking:
      // on a busy machine most new processes are, and asking reads their parents' files.
      if (pids_ && change.parent > 0 && pids_->contains(change.parent)) {
        unchecked_.erase(change.pid);
        pids_->insert(change.pid);
      } else {
        add(change.pid);
      }
      facts_.erase(change.pid);
      stamps_.erase(change.pid);
      return false;
    case Kind::ended:
      if (pids_) pids_->erase(change.pid);
      unchecked_.erase(change.pid);
      facts_.erase(change.pid);
      stamps_.erase(change.pid);
      return false;
    case Kind::replaced:
    case Kind::credentials:
      add(change.pid);
      facts_.erase(change.pid);
      stamps_.erase(change.pid);
      return true;
    case Kind::lost:
    case Kind::stopped:
      break;
  }
  return true;
}

void ProcessTable::forget(std::int32_t pid) {
  facts_.erase(pid);
  stamps_.erase(pid);
  note(pid);
}

void ProcessTable::rescan() {
  std::uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    if (!following_ || !pids_ || !unchecked_.empty()) {
      ++generation_;
      restart();
      return;
    }
    generation = generation_;
  }
  // Root's programs with an executable, as last read: a process that gives up root
  // commonly loses the right to have its folder show its new user, so their owner is
  // read again rather than trusted to the stamp.
  std::set<std::int32_t> rootOwned;
  {
    MutexLock lock(mutex_);
    for (const auto& [pid, facts] : facts_) {
      if (facts.owner && *facts.owner == std::optional<std::uint32_t>(0) && facts.executable && *facts.executable)
        rootOwned.insert(pid);
    }
  }
  // Read unlocked: a list and one link and stat a process, and root's owners.
  const std::vector<std::int32_t> listed = source_->allPids();
  std::vector<std::pair<std::int32_t, std::optional<std::uint64_t>>> stamps;
  stamps.reserve(listed.size());
  for (std::int32_t pid : listed) stamps.emplace_back(pid, source_->changeStamp(pid));
  std::set<std::int32_t> leftRoot;
  for (std::int32_t pid : rootOwned) {
    if (source_->ownerUid(pid) != std::optional<std::uint32_t>(0)) leftRoot.insert(pid);
  }
  MutexLock lock(mutex_);
  ++generation_;
  if (generation + 1 != generation_ || !pids_) {
    // A change came while the list was read: it may be missing from it.
    restart();
    return;
  }
  const std::set<std::int32_t> now(listed.begin(), listed.end());
  for (auto it = pids_->begin(); it != pids_->end();) {
    if (now.contains(*it)) {
      ++it;
      continue;
    }
    const std::int32_t gone = *it;
    it = pids_->erase(it);
    forget(gone);
  }
  for (const auto& [pid, stamp] : stamps) {
    if (pids_->insert(pid).second) {
      forget(pid);
    } else if (!stamp || stamps_.find(pid) == stamps_.end() || stamps_[pid] != *stamp || leftRoot.contains(pid)) {
      forget(pid);
    }
    if (stamp) stamps_[pid] = *stamp;
  }
}

bool ProcessTable::following() const {
  MutexLock lock(mutex_);
  return following_;
}

std::vector<std::int32_t> ProcessTable::allPids() const {
  std::uint64_t generation = 0;
  std::set<std::int32_t> unchecked;
  {
    MutexLock lock(mutex_);
    if (following_ && pids_ && unchecked_.empty()) return std::vector<std::int32_t>(pids_->begin(), pids_->end());
    if (following_ && pids_) unchecked = unchecked_;
    generation = generation_;
  }
  if (!unchecked.empty()) {
    // Asked unlocked: the question may read the system.
    std::set<std::int32_t> excluded;
    for (std::int32_t pid : unchecked) {
      if (excluded_(pid)) excluded.insert(pid);
    }
    MutexLock lock(mutex_);
    // Only those still waiting move: one that ended meanwhile left unchecked_ with its end.
    for (std::int32_t pid : unchecked) {
      if (!unchecked_.erase(pid)) continue;
      if (pids_ && !excluded.contains(pid)) pids_->insert(pid);
    }
    if (following_ && pids_) return std::vector<std::int32_t>(pids_->begin(), pids_->end());
    generation = generation_;
  }
  std::vector<std::int32_t> pids = source_->allPids();
  // While following, each process's stamp is taken with the list, so the first rescan
  // has something to check against rather than reading every process again.
  bool follows = false;
  {
    MutexLock lock(mutex_);
    follows = following_;
  }
  std::vector<std::pair<std::int32_t, std::uint64_t>> stamps;
  if (follows) {
    stamps.reserve(pids.size());
    for (std::int32_t pid : pids) {
      if (auto stamp = source_->changeStamp(pid)) stamps.emplace_back(pid, *stamp);
    }
  }
  MutexLock lock(mutex_);
  // Kept only when no change came while the list was read: one that did is not in it.
  if (following_ && generation == generation_) {
    pids_.emplace(pids.begin(), pids.end());
    stamps_.insert(stamps.begin(), stamps.end());
  }
  return pids;
}

std::optional<PidListChanges> ProcessTable::pidsSince(std::optional<std::uint64_t> version) const {
  // allPids() reads the list when it is not kept and settles the processes that wait to
  // be asked about; a change that comes in between makes it try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    (void)allPids();
    MutexLock lock(mutex_);
    if (!following_) return std::nullopt;
    if (!pids_ || !unchecked_.empty()) continue;
    PidListChanges answer;
    answer.version = generation_;
    if (!version || *version < journalStart_ || *version > generation_) {
      answer.whole = true;
      answer.present.assign(pids_->begin(), pids_->end());
      return answer;
    }
    std::set<std::int32_t> named;
    for (auto it = journal_.rbegin(); it != journal_.rend() && it->first > *version; ++it) named.insert(it->second);
    for (std::int32_t pid : named) (pids_->contains(pid) ? answer.present : answer.gone).push_back(pid);
    return answer;
  }
  return std::nullopt;
}

template <typename Value, typename Read>
Value ProcessTable::remembered(std::int32_t pid, std::optional<Value> Facts::*field, Read read) const {
  std::uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    if (following_) {
      if (auto it = facts_.find(pid); it != facts_.end() && (it->second.*field)) return *(it->second.*field);
    }
    generation = generation_;
  }
  Value value = read();
  MutexLock lock(mutex_);
  // A process not in the list (ended, or never seen) is not kept: its pid may come back
  // as another process without an exit this table saw.
  if (following_ && generation == generation_ && pids_ && pids_->contains(pid)) facts_[pid].*field = value;
  return value;
}

std::optional<std::string> ProcessTable::executablePath(std::int32_t pid) const {
  return remembered(pid, &Facts::executable, [&] { return source_->executablePath(pid); });
}

std::optional<std::int32_t> ProcessTable::responsiblePid(std::int32_t pid) const { return source_->responsiblePid(pid); }

std::optional<std::uint32_t> ProcessTable::ownerUid(std::int32_t pid) const {
  return remembered(pid, &Facts::owner, [&] { return source_->ownerUid(pid); });
}

std::optional<BundleInfo> ProcessTable::bundleInfo(const std::string& appPath) const { return source_->bundleInfo(appPath); }

std::optional<LaunchedApp> ProcessTable::launchedApp(std::int32_t pid) const {
  return remembered(pid, &Facts::launched, [&] { return source_->launchedApp(pid); });
}

std::optional<LaunchedApp> ProcessTable::launchedAppInCgroup(const std::string& path) const {
  return source_->launchedAppInCgroup(path);
}

bool ProcessTable::isSystemService(std::int32_t pid) const {
  return remembered(pid, &Facts::systemService, [&] { return source_->isSystemService(pid); });
}

std::optional<std::string> ProcessTable::userName(std::uint32_t uid) const { return source_->userName(uid); }

}  // namespace vantry
