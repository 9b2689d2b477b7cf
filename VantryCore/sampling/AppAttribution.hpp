// Decides which application a process belongs to and names it with an AppKey, and lists
// the running processes grouped by application. Shared (not copied); every operation may
// be called from any thread: the cache has its own mutex, never held across a source call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sampling/AppKey.hpp"
#include "sampling/ProcessInfoSource.hpp"
#include "sampling/UserScope.hpp"
#include "support/Mutex.hpp"

namespace vantry {

// The running processes by application, and which of them run as root.
struct RunningApps {
  std::map<std::string, std::vector<std::int32_t>> pidsByApp;  // AppKey.id -> pids in source order
  std::set<std::int32_t> rootOwned;
  // False when the process list could not be read at all; true even when none of the
  // processes listed is one of this user's applications.
  bool listed = false;
  friend bool operator==(const RunningApps&, const RunningApps&) = default;
};

class AppAttribution {
 public:
  // A bundle key as resolved for one pid, valid while the pid keeps this path and
  // responsible process.
  struct CacheEntry {
    std::string path;
    std::optional<std::int32_t> responsiblePid;
    AppKey key;
  };

  explicit AppAttribution(std::shared_ptr<const ProcessInfoSource> source);
  // Keeps the programs of other login users apart (UserScope): each such user's
  // processes are keyed "user:<uid>" and left out of runningApps().
  AppAttribution(std::shared_ptr<const ProcessInfoSource> source, UserScope users);
  AppAttribution(const AppAttribution&) = delete;
  AppAttribution& operator=(const AppAttribution&) = delete;

  const ProcessInfoSource& source() const { return *source_; }

  // The application of one process: the outermost bundle of its executable, else the
  // bundle of its responsible process, else the application the system launched it as,
  // else a "proc:" key of its executable name, a system item when the source says it is
  // a system service. A pid whose path cannot be read gets "proc:<fallbackName>" with no
  // path, marked as a system item, unless `cgroup` (the cgroup path its sockets were made
  // in) names an application: a helper the application ran, gone since, is the
  // application's. With a user scope, a process of another login user (told by its owner,
  // or for a process gone since by the user slice of `cgroup`) gets that user's key
  // whatever it runs.
  AppKey appKey(std::int32_t pid, const std::string& fallbackName,
                const std::optional<std::string>& cgroup = std::nullopt);

  // Every live process with a readable path grouped by application id, plus the pids owned
  // by root; with a user scope, other login users' processes are left out. Drops cache
  // entries of processes that have ended. When the source says what changed in its list
  // (ProcessInfoSource::pidsSince), the answer is kept and only the processes named since
  // are looked at again, so a call with nothing changed costs nothing per process.
  RunningApps runningApps();

  // The number of cached keys (bundle keys of live or recently seen pids).
  std::size_t cacheSize() const;

 private:
  // The key of the outermost ".app" folder in `path`, or nothing when that folder is not
  // a bundle with an identifier.
  std::optional<AppKey> bundleKey(const std::string& path) const;
  struct Resolved {
    AppKey key;
    bool fromBundle = false;  // only bundle keys are cached
  };
  Resolved resolve(std::int32_t pid, const std::string& path,
                   const std::optional<std::int32_t>& responsible) const;
  // appKey for a process whose executable path was already read.
  AppKey keyAt(std::int32_t pid, const std::string& path);

  // The key of another login user's programs when `uid` is one; otherwise absent.
  std::optional<AppKey> otherUserKey(const std::optional<std::uint32_t>& uid) const;

  // Where one process goes in RunningApps: its application (absent when it is left out)
  // and whether root owns it.
  struct Listed {
    std::optional<std::string> appID;
    bool rootOwned = false;
  };
  Listed listedAs(std::int32_t pid);
  // Reads every process in `pids` into a fresh answer.
  RunningApps listAll(const std::vector<std::int32_t>& pids, std::unordered_map<std::int32_t, Listed>* listed);

  std::shared_ptr<const ProcessInfoSource> source_;
  const std::optional<UserScope> users_;
  mutable Mutex mutex_;
  std::unordered_map<std::int32_t, CacheEntry> cache_ GUARDED_BY(mutex_);  // bundle keys only
  // The last answer of runningApps() with the source's list version it stands for, and
  // where each listed process went in it; absent while the source keeps no list.
  struct KeptList {
    std::uint64_t version = 0;
    RunningApps running;
    std::unordered_map<std::int32_t, Listed> listed;
  };
  std::optional<KeptList> kept_ GUARDED_BY(mutex_);
};

}  // namespace vantry
