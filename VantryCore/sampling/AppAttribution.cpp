#include "sampling/AppAttribution.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

namespace vantry {

namespace {

// The login user whose slice a cgroup path lies in ("/user.slice/user-1000.slice/..."),
// absent when it lies in none.
std::optional<std::uint32_t> sliceUser(std::string_view path) {
  constexpr std::string_view kPrefix = "/user-";
  constexpr std::string_view kSuffix = ".slice";
  for (std::size_t at = path.find(kPrefix); at != std::string_view::npos; at = path.find(kPrefix, at + 1)) {
    std::string_view rest = path.substr(at + kPrefix.size());
    const std::size_t end = rest.find('/');
    std::string_view piece = rest.substr(0, end);
    if (!piece.ends_with(kSuffix)) continue;
    piece.remove_suffix(kSuffix.size());
    std::uint32_t uid = 0;
    auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), uid);
    if (error == std::errc() && last == piece.data() + piece.size() && !piece.empty()) return uid;
  }
  return std::nullopt;
}

// The pieces of a path between slashes, empty pieces dropped.
std::vector<std::string_view> pathPieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

std::string lastComponent(std::string_view path) {
  auto pieces = pathPieces(path);
  return pieces.empty() ? std::string() : std::string(pieces.back());
}

AppKey bareKey(const std::string& name, std::optional<std::string> path) {
  return AppKey{"proc:" + name, name, true, std::move(path)};
}

}  // namespace

AppAttribution::AppAttribution(std::shared_ptr<const ProcessInfoSource> source)
    : source_(std::move(source)) {}

AppAttribution::AppAttribution(std::shared_ptr<const ProcessInfoSource> source, UserScope users)
    : source_(std::move(source)), users_(users) {}

std::optional<AppKey> AppAttribution::otherUserKey(const std::optional<std::uint32_t>& uid) const {
  if (!users_ || !uid || !users_->isOtherUser(*uid)) return std::nullopt;
  return AppKey{UserScope::otherUserID(*uid), UserScope::otherUserName(*uid, source_->userName(*uid)), true,
                std::nullopt};
}

std::optional<AppKey> AppAttribution::bundleKey(const std::string& path) const {
  std::string bundlePath;
  bool found = false;
  for (std::string_view piece : pathPieces(path)) {
    bundlePath += '/';
    bundlePath += piece;
    if (piece.ends_with(".app")) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // Only the outermost bundle counts: a helper app nested inside another app belongs to
  // the outer one, and an outer folder without an identifier is not retried further in.
  auto info = source_->bundleInfo(bundlePath);
  if (!info) return std::nullopt;
  return AppKey{info->id, info->name, false, bundlePath};
}

AppAttribution::Resolved AppAttribution::resolve(std::int32_t pid, const std::string& path,
                                                 const std::optional<std::int32_t>& responsible) const {
  if (auto key = bundleKey(path)) return {*key, true};
  if (responsible && *responsible != pid) {
    if (auto responsiblePath = source_->executablePath(*responsible)) {
      if (auto key = bundleKey(*responsiblePath)) return {*key, true};
    }
  }
  // Launched applications are not cached: a process can be moved into (or out of) an
  // application's unit without changing its path, and the source reads that cheaply.
  if (auto app = source_->launchedApp(pid)) return {AppKey{app->id, app->name, false, app->path}, false};
  AppKey key = bareKey(lastComponent(path), path);
  key.isSystem = source_->isSystemService(pid);
  return {std::move(key), false};
}

AppKey AppAttribution::appKey(std::int32_t pid, const std::string& fallbackName,
                             const std::optional<std::string>& cgroup) {
  // The owner comes first: another user can run a program of any name or path, and its
  // bytes must never land on this user's application of that name.
  if (users_) {
    if (auto key = otherUserKey(source_->ownerUid(pid))) return *key;
  }
  auto path = source_->executablePath(pid);
  if (!path) {
    if (cgroup) {
      // A process gone since still tells its user by the slice its cgroup lies in.
      if (users_) {
        if (auto key = otherUserKey(sliceUser(*cgroup))) return *key;
      }
      if (auto app = source_->launchedAppInCgroup(*cgroup)) return AppKey{app->id, app->name, false, app->path};
    }
    // Whether a process we cannot read was a system item is the source's to say.
    AppKey key = bareKey(fallbackName, std::nullopt);
    key.isSystem = source_->isSystemService(pid);
    return key;
  }
  return keyAt(pid, *path);
}

AppKey AppAttribution::keyAt(std::int32_t pid, const std::string& path) {
  auto responsible = source_->responsiblePid(pid);
  {
    MutexLock lock(mutex_);
    auto it = cache_.find(pid);
    if (it != cache_.end() && it->second.path == path &&
        it->second.responsiblePid == responsible) {
      return it->second.key;
    }
  }
  Resolved resolved = resolve(pid, path, responsible);
  if (resolved.fromBundle) {
    MutexLock lock(mutex_);
    cache_.insert_or_assign(pid, CacheEntry{path, responsible, resolved.key});
  }
  return std::move(resolved.key);
}

AppAttribution::Listed AppAttribution::listedAs(std::int32_t pid) {
  Listed listed;
  const auto uid = source_->ownerUid(pid);
  listed.rootOwned = uid && *uid == 0;
  // Another user's processes are none of this user's applications: no rule reaches them.
  if (users_ && uid && users_->isOtherUser(*uid)) return listed;
  // The path just read names the key too: a second read of each process's link would
  // double the cost for the same answer.
  auto path = source_->executablePath(pid);
  if (!path) return listed;
  listed.appID = keyAt(pid, *path).id;
  return listed;
}

RunningApps AppAttribution::listAll(const std::vector<std::int32_t>& pids,
                                    std::unordered_map<std::int32_t, Listed>* listed) {
  {
    std::unordered_set<std::int32_t> live(pids.begin(), pids.end());
    MutexLock lock(mutex_);
    std::erase_if(cache_, [&](const auto& entry) { return !live.contains(entry.first); });
  }
  RunningApps result;
  result.listed = !pids.empty();
  for (std::int32_t pid : pids) {
    Listed where = listedAs(pid);
    if (where.rootOwned) result.rootOwned.insert(pid);
    if (where.appID) result.pidsByApp[*where.appID].push_back(pid);
    if (listed) listed->emplace(pid, std::move(where));
  }
  return result;
}

RunningApps AppAttribution::runningApps() {
  std::optional<std::uint64_t> version;
  {
    MutexLock lock(mutex_);
    if (kept_) version = kept_->version;
  }
  auto changes = source_->pidsSince(version);
  if (!changes) {
    {
      MutexLock lock(mutex_);
      kept_.reset();
    }
    return listAll(source_->allPids(), nullptr);
  }
  if (changes->whole || !version) {
    KeptList fresh;
    fresh.version = changes->version;
    fresh.running = listAll(changes->present, &fresh.listed);
    MutexLock lock(mutex_);
    // A caller that raced this one keeps whichever answer is the newer.
    if (!kept_ || kept_->version <= fresh.version) kept_ = fresh;
    return std::move(fresh.running);
  }
  // Only the processes named since are read again (unlocked: the source reads the system).
  std::vector<std::pair<std::int32_t, Listed>> redone;
  redone.reserve(changes->present.size());
  for (std::int32_t pid : changes->present) redone.emplace_back(pid, listedAs(pid));
  {
    MutexLock lock(mutex_);
    if (kept_ && kept_->version == *version) {
      for (std::int32_t pid : changes->gone) cache_.erase(pid);
      KeptList& kept = *kept_;
      auto remove = [&kept](std::int32_t pid) {
        auto at = kept.listed.find(pid);
        if (at == kept.listed.end()) return;
        kept.running.rootOwned.erase(pid);
        if (at->second.appID) {
          if (auto app = kept.running.pidsByApp.find(*at->second.appID); app != kept.running.pidsByApp.end()) {
            std::erase(app->second, pid);
            if (app->second.empty()) kept.running.pidsByApp.erase(app);
          }
        }
        kept.listed.erase(at);
      };
      for (std::int32_t pid : changes->gone) remove(pid);
      for (auto& [pid, where] : redone) {
        remove(pid);
        if (where.rootOwned) kept.running.rootOwned.insert(pid);
        if (where.appID) {
          // Kept in ascending order, as the whole list is read.
          auto& pids = kept.running.pidsByApp[*where.appID];
          pids.insert(std::lower_bound(pids.begin(), pids.end(), pid), pid);
        }
        kept.listed.insert_or_assign(pid, std::move(where));
      }
      kept.running.listed = !kept.listed.empty();
      kept.version = changes->version;
      return kept.running;
    }
  }
  // Another caller moved the kept answer on meanwhile: this one reads afresh.
  return listAll(source_->allPids(), nullptr);
}

std::size_t AppAttribution::cacheSize() const {
  MutexLock lock(mutex_);
  return cache_.size();
}

}  // namespace vantry
