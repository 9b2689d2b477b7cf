/*
 * Keeps a current copy of the network condition and tells a listener when it changes. One thread
 * waits on a wake descriptor, route changes and the bus; an event marks the state dirty, and the
 * loop then reads everything afresh instead of interpreting the event. The mutex guards the
 * published copy and the callback, while the LinuxNetwork object is left to the thread once the
 * constructor has started it.
 */
#include "platform/network/NetworkWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/network/RouteChanges.hpp"
#include "support/ThreadName.hpp"

namespace vantry {

namespace {

// While the system bus is gone (restarting, or not there at all), the watcher tries it
// again after a second, and then less and less often.
constexpr std::chrono::milliseconds kFirstBusRetry{1000};
constexpr std::chrono::milliseconds kLastBusRetry{10000};

}  // namespace

NetworkWatcher::NetworkWatcher(std::unique_ptr<LinuxNetwork> network)
    : network_(std::move(network)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::system_error(errno, std::generic_category(), "network watcher eventfd");
  {
    MutexLock lock(mutex_);
    // The first reading is made on the caller's thread, so condition() has a real answer as soon
    // as the constructor returns. The thread starts last, when the state it uses is set.
    condition_ = network_->currentCondition();
    present_ = network_->networkManagerAnswers();
  }
  thread_ = std::thread([this] { run(); });
}

NetworkWatcher::~NetworkWatcher() {
  const std::uint64_t one = 1;
  // The eventfd keeps its count, so the stop is seen even if the thread is not in poll() at this
  // moment.
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void NetworkWatcher::onChange(Changed changed) {
  MutexLock lock(mutex_);
  changed_ = std::move(changed);
}

NetworkCondition NetworkWatcher::condition() const {
  MutexLock lock(mutex_);
  return condition_;
}

std::optional<NetworkCondition> NetworkWatcher::takeChange() {
  MutexLock lock(mutex_);
  // Several changes between two calls collapse into one, and the latest condition is returned.
  if (!changedSinceTaken_) return std::nullopt;
  changedSinceTaken_ = false;
  return condition_;
}

bool NetworkWatcher::networkManagerPresent() const {
  MutexLock lock(mutex_);
  return present_;
}

void NetworkWatcher::reread() {
  // Both bus questions are asked before the lock is taken, so readers of the stored copy do not
  // wait for NetworkManager.
  const NetworkCondition now = network_->currentCondition();
  const bool present = network_->networkManagerAnswers();
  bool news = false;
  Changed changed;
  {
    MutexLock lock(mutex_);
    news = present != present_;
    present_ = present;
    if (!(now == condition_)) {
      condition_ = now;
      changedSinceTaken_ = true;
      news = true;
    }
    changed = changed_;
  }
  // Called on a copy and without the mutex, so the callback may itself use condition() or
  // takeChange() without deadlock.
  if (news && changed) changed();
}

void NetworkWatcher::run() {
  nameThisThread("net-watch");
  std::optional<RouteChanges> routes;
  try {
    routes.emplace();
  } catch (const std::system_error& error) {
    spdlog::warn("route changes are not followed: {}", error.what());
  }
  bool dirty = false;
  // The callback writes to the local flag dirty, which is declared before watch and so outlives
  // it.
  const auto startWatch = [&]() -> std::optional<LinuxNetwork::ChangeWatch> {
    try {
      return network_->watchChanges([&dirty] { dirty = true; });
    } catch (const DbusError& error) {
      spdlog::warn("NetworkManager's changes are not followed: {}", error.what());
      return std::nullopt;
    }
  };
  std::optional<LinuxNetwork::ChangeWatch> watch = startWatch();
  auto retry = kFirstBusRetry;
  // Anything that changed between the first reading and the watch starting.
  dirty = true;
  for (;;) {
    BusConnection* bus = network_->bus();
    if (bus && watch) {
      try {
        bus->processPending();
      } catch (const DbusError& error) {
        spdlog::warn("the system bus went away: {}", error.what());
        // The slots go before the connection they were made on is replaced.
        watch.reset();
        network_->reconnect();
        watch = startWatch();
        dirty = true;
        continue;
      }
    }
    if (dirty) {
      dirty = false;
      reread();
      continue;  // the reading's calls may have queued new signals
    }

    // poll() skips entries with a negative descriptor and leaves their revents zero, so unused
    // places need no special case.
    pollfd waits[3] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    if (routes) waits[1] = {routes->fd(), POLLIN, 0};
    if (bus && watch) {
      waits[2] = {bus->fd(), bus->events(), 0};
      if (const auto due = bus->timeout()) {
        // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the deadline.
        timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due).count());
      }
    } else {
      timeoutMs = static_cast<int>(retry.count());
    }
    const int ready = ::poll(waits, 3, timeoutMs);
    // After EINTR the revents are still zero and ready is -1, so the checks below do nothing and
    // the loop starts over.
    if (ready < 0 && errno != EINTR) {
      spdlog::error("the network watcher cannot wait: {}", std::strerror(errno));
      return;
    }
    if (waits[0].revents != 0) return;
    if (routes && waits[1].revents != 0 && routes->drain()) dirty = true;
    // Only an expired wait leads to a retry; a route event alone does not.
    if (!(bus && watch) && ready == 0) {
      // No bus, or it broke: try it again now and then.
      watch.reset();
      network_->reconnect();
      watch = startWatch();
      if (watch) {
        dirty = true;
        retry = kFirstBusRetry;
      } else {
        // Waits grow 1000, 2000, 4000, 8000 and then stay at 10000 ms.
        retry = std::min(retry * 2, kLastBusRetry);
      }
    }
  }
}

}  // namespace vantry
