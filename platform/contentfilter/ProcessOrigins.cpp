#include "platform/contentfilter/ProcessOrigins.hpp"

#include <sys/stat.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include "platform/process/SmallFile.hpp"
#include "platform/process/SystemProcessInfoSource.hpp"

namespace vantry {
namespace {

constexpr std::size_t maxCgroupBytes = 64 * 1024;

}  // namespace

ProcessOrigins::ProcessOrigins(std::shared_ptr<const ProcessInfoSource> processes, std::string procRoot,
                               std::optional<ProcessEvents> events)
    : processes_(std::move(processes)),
      procRoot_(std::move(procRoot)),
      withoutEvents_(events ? std::nullopt : std::optional<std::string>("no process events were given")),
      events_(std::move(events)) {}

std::shared_ptr<ProcessOrigins> ProcessOrigins::ofThisMachine() {
  auto processes = std::make_shared<SystemProcessInfoSource>();
  std::optional<ProcessEvents> events;
  std::string why;
  try {
    // Forks and everything else the kernel reports say nothing about who a process is.
    events.emplace(std::initializer_list<ProcessEventKind>{ProcessEventKind::exec, ProcessEventKind::uid,
                                                           ProcessEventKind::gid, ProcessEventKind::exit});
  } catch (const std::system_error& error) {
    why = error.what();
  }
  auto origins = std::make_shared<ProcessOrigins>(std::move(processes), "/proc", std::move(events));
  if (!origins->followsEvents()) origins->withoutEvents_ = why;
  return origins;
}

// Called with the lock held: the lock guards the event socket as much as the entries, and
// the socket never blocks, so a drain costs one read when nothing happened.
void ProcessOrigins::applyEvents() {
  if (!events_) return;
  const ProcessEvents::Drained drained = events_->drain([this](const ProcessEvent& event) {
    mutex_.assertHeld();
    // Another thread's exit leaves its process as it was; every other event is about the
    // process as a whole (a credential change or exec by any of its threads).
    if (event.kind == ProcessEventKind::exit && event.pid != event.tgid) return;
    known_.erase(event.tgid);
    if (auto it = reading_.find(event.tgid); it != reading_.end()) ++it->second.events;
  });
  if (drained.lost) {
    known_.clear();
    for (auto& [pid, reading] : reading_) ++reading.events;
  }
}

std::optional<ProcessOrigins::Stamp> ProcessOrigins::stampOf(std::int32_t pid) const {
  const std::string base = procRoot_ + "/" + std::to_string(pid);
  struct stat executable;
  if (::stat((base + "/exe").c_str(), &executable) != 0) return std::nullopt;
  struct stat folder;
  if (::stat(base.c_str(), &folder) != 0) return std::nullopt;
  auto line = readSmallFile(base + "/stat", 4096, FileKind::any);
  if (!line) return std::nullopt;
  // The start time is the 22nd field of the stat line, the 20th after the command name,
  // which ends at the line's last ')'.
  auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*line).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  Stamp stamp;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), stamp.startTime);
  if (error != std::errc()) return std::nullopt;
  stamp.owner = folder.st_uid;
  stamp.device = executable.st_dev;
  stamp.inode = executable.st_ino;
  return stamp;
}

std::optional<FlowOrigin> ProcessOrigins::read(std::int32_t pid) const {
  FlowOrigin origin;
  origin.pid = pid;
  origin.executable = processes_->executablePath(pid);
  if (!origin.executable) return std::nullopt;
  origin.uid = processes_->ownerUid(pid);
  origin.cgroups =
      readSmallFile(procRoot_ + "/" + std::to_string(pid) + "/cgroup", maxCgroupBytes, FileKind::any).value_or("");
  return origin;
}

std::optional<FlowOrigin> ProcessOrigins::originOf(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  if (!withoutEvents_) {
    std::uint64_t eventsBefore = 0;
    {
      MutexLock lock(mutex_);
      applyEvents();
      if (auto it = known_.find(pid); it != known_.end()) return it->second.origin;
      Reading& reading = reading_[pid];
      ++reading.readers;
      eventsBefore = reading.events;
    }
    std::optional<FlowOrigin> origin = read(pid);
    MutexLock lock(mutex_);
    // An event that arrived while the process was read may have overtaken the reading: it
    // serves this flow only.
    applyEvents();
    auto it = reading_.find(pid);
    const bool overtaken = it->second.events != eventsBefore;
    if (--it->second.readers == 0) reading_.erase(it);
    if (!origin) return std::nullopt;
    ++processReads_;
    origin->generation = nextGeneration_++;
    if (!overtaken) remember(*origin, std::nullopt);
    return origin;
  }

  // Without events the stamp is taken before the process is read: a process that execs
  // meanwhile is kept under its old stamp and read again on its next flow.
  std::optional<Stamp> stamp = stampOf(pid);
  if (stamp) {
    MutexLock lock(mutex_);
    if (auto it = known_.find(pid); it != known_.end() && it->second.stamp == stamp) return it->second.origin;
  }
  std::optional<FlowOrigin> origin = read(pid);
  if (!origin) return std::nullopt;
  MutexLock lock(mutex_);
  ++processReads_;
  origin->generation = nextGeneration_++;
  // A process without a stamp cannot be checked later, so it is read for every flow.
  if (stamp) remember(*origin, stamp);
  return origin;
}

void ProcessOrigins::remember(const FlowOrigin& origin, std::optional<Stamp> stamp) {
  if (known_.size() >= cacheLimit) known_.clear();
  known_.insert_or_assign(origin.pid, Known{origin, stamp});
}

std::uint64_t ProcessOrigins::processReads() const {
  MutexLock lock(mutex_);
  return processReads_;
}

}  // namespace vantry
