/*
 * Delivers notices over the session bus from one thread, with the log as the fallback. The
 * constructor probes the bus on the caller's thread and starts run() only when a usable server is
 * found; without that thread post() writes straight to the log. Otherwise post() queues the notice
 * with a promise, signals the eventfd and waits, while run() takes the queue and send() makes the
 * call, whose reply settles the promise. mutex_ guards just the queue and the stop flag, because
 * bus_ and the action tables belong to the bus thread once it runs.
 */
#include "platform/notify/DesktopNotificationCenter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "support/ThreadName.hpp"

namespace vantry {

namespace {

const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
// The shown notices that offer the action whose ids are remembered; older ones are
// forgotten (the server has long closed them).
constexpr std::size_t kOfferedKept = 256;

// An explicit address wins over the runtime directory. With XDG_RUNTIME_DIR=/run/user/1000 the
// fallback is "unix:path=/run/user/1000/bus", given only when that socket exists.
std::optional<std::string> sessionBusAddress(const Environment& environment) {
  if (auto bus = environment.find("DBUS_SESSION_BUS_ADDRESS"); bus != environment.end() && !bus->second.empty()) {
    return bus->second;
  }
  auto runtime = environment.find("XDG_RUNTIME_DIR");
  if (runtime == environment.end() || runtime->second.empty()) return std::nullopt;
  const auto socket = std::filesystem::path(runtime->second) / "bus";
  // Taking the error code turns a missing or unreadable path into a plain "no" instead of an
  // exception.
  std::error_code error;
  if (!std::filesystem::is_socket(socket, error)) return std::nullopt;
  return "unix:path=" + socket.string();
}

// Whether a notification server runs, or the bus starts one when it is called.
bool serverReachable(BusConnection& bus) {
  if (bus.nameHasOwner(DesktopNotificationCenter::serverName)) return true;
  const BusMessage ask =
      bus.newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames");
  const BusMessage reply = bus.call(ask);
  char** names = nullptr;
  if (sd_bus_message_read_strv(reply.get(), &names) < 0) return false;
  bool found = false;
  // The list and each string in it belong to the caller, so the loop runs on after a match to free
  // the rest. An empty list may leave the pointer null.
  for (char** name = names; name && *name; ++name) {
    found = found || std::strcmp(*name, DesktopNotificationCenter::serverName) == 0;
    std::free(*name);
  }
  std::free(names);
  return found;
}

// A server that fails to answer counts as one without actions: its notices are still sent, just
// without the button.
bool hasActions(BusConnection& bus) {
  try {
    const BusMessage reply = bus.call(bus.newMethodCall(DesktopNotificationCenter::serverName, kPath, kInterface,
                                                        "GetCapabilities"));
    char** capabilities = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &capabilities) < 0) return false;
    bool found = false;
    for (char** capability = capabilities; capability && *capability; ++capability) {
      found = found || std::strcmp(*capability, "actions") == 0;
      std::free(*capability);
    }
    std::free(capabilities);
    return found;
  } catch (const DbusError&) {
    return false;
  }
}

// The errors that mean no server is there any more, rather than a refusal.
bool serverGone(const sd_bus_error* error) {
  return sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

}  // namespace

// Each early return leaves thread_ unstarted, which is what usesDesktop() tests, so the choice of
// the log holds for the object's whole life. Starting the thread comes last because the probing
// above uses bus_ on this thread, and from then on only the bus thread may.
DesktopNotificationCenter::DesktopNotificationCenter(const Environment& environment, Log log, AllowOffer offer)
    : log_(std::move(log)), offer_(std::move(offer)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::system_error(errno, std::generic_category(), "notification eventfd");
  const auto address = sessionBusAddress(environment);
  if (!address) return;
  try {
    bus_.emplace(BusConnection::atAddress(*address));
    // A bus daemon of another user reads every notice and may press its actions.
    const auto runner = bus_->daemonUser();
    if (!runner || (*runner != ::geteuid() && *runner != 0)) {
      log_(runner ? "the session bus is run by another user (uid " + std::to_string(*runner) + "); notices go to the log"
                  : std::string("the session bus does not tell who runs it; notices go to the log"));
      bus_.reset();
      return;
    }
    if (!serverReachable(*bus_)) {
      bus_.reset();
      return;
    }
  } catch (const DbusError&) {
    bus_.reset();
    return;
  }
  thread_ = std::thread([this] { run(); });
}

DesktopNotificationCenter::~DesktopNotificationCenter() {
  if (!thread_.joinable()) return;
  {
    // The flag is set before the wake-up is written, so the thread sees it when it next looks at
    // the queue. Joining then keeps the members alive until run() has finished with them.
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void DesktopNotificationCenter::post(const std::string& body, const std::string& category,
                                     const std::string& appID) {
  if (!usesDesktop()) {
    log_("notice: " + body);
    return;
  }
  // The future must be taken before the notice moves into the queue, as the promise goes with it.
  Pending pending{body, category, appID, {}};
  std::future<void> taken = pending.taken.get_future();
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(pending));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  // On a timeout the notice is not withdrawn and may still be shown later. Its promise lives on in
  // the queue or the reply callback, so a late answer does no harm.
  if (taken.wait_for(postLimit) != std::future_status::ready) {
    throw std::runtime_error("the notification server did not answer");
  }
  try {
    // get() rethrows a refusal stored by send() as it is. A future_error means the promise was
    // destroyed unsettled, for example because the loop ended with the call unanswered.
    taken.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("the notification server went away before it took the notice");
  }
}

void DesktopNotificationCenter::send(Pending pending) {
  // Shared because the reply callback outlives this call, while the early return and the catch
  // below settle the same promise.
  const auto taken = std::make_shared<std::promise<void>>(std::move(pending.taken));
  // The notice goes to the server's own connection, and only when that runs as this user
  // or root: on a bus that other users share, one of them could hold the server's name,
  // read the notices and press their actions. Without an owner the bus may start one; its
  // reply is checked the same way before its presses count.
  std::string destination = serverName;
  if (const auto owner = bus_->nameOwner(serverName)) {
    if (!trustedConnection(*owner)) {
      log_("notice: " + pending.body);
      taken->set_value();
      return;
    }
    destination = *owner;
  }
  // Requiring a handler here is what lets the ActionInvoked match call offer_.allow without
  // testing it. A notice without an app id gets no button, as there would be nothing to allow.
  const bool offersAllow = serverHasActions_ && offer_.allow && !pending.appID.empty() &&
                           offer_.categories.contains(pending.category);
  try {
    BusMessage notify = bus_->newMethodCall(destination, kPath, kInterface, "Notify");
    // The arguments follow the Notify signature piece by piece: application name, the id to
    // replace (0 for a new notice), icon, summary and body. The first failing append leaves r
    // negative and skips the rest.
    int r = sd_bus_message_append(notify.get(), "susss", "Vantry", 0u, "", "Vantry", pending.body.c_str());
    // Actions travel as a flat list of key and label pairs, so one button takes two strings.
    // Without a button an empty list must still be sent to keep the signature whole.
    if (r >= 0 && offersAllow) r = sd_bus_message_append(notify.get(), "as", 2, allowActionKey, allowActionLabel);
    if (r >= 0 && !offersAllow) r = sd_bus_message_append(notify.get(), "as", 0);
    if (r >= 0) {
      // Two hints, each a string key with a variant holding a string, and then the expiry, where
      // -1 leaves the duration to the server.
      r = sd_bus_message_append(notify.get(), "a{sv}i", 2, "category", "s", pending.category.c_str(), "x-vantry-app",
                                "s", pending.appID.c_str(), -1);
    }
    if (r < 0) throw DbusError(std::string("the notice cannot be built: ") + std::strerror(-r), -r);
    // The callback copies the body and app id because pending is gone by the time the reply comes.
    bus_->callAsyncDetached(notify, [this, taken, offersAllow, body = pending.body,
                                     appID = pending.appID](sd_bus_message* reply) {
      if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        if (serverGone(error)) {
          log_("notice: " + body);
          // Logging counts as delivery, so post() returns normally when the server has left.
          taken->set_value();
        } else {
          taken->set_exception(std::make_exception_ptr(
              std::runtime_error(std::string("the notification server refused the notice: ") +
                                 (error->message ? error->message : error->name))));
        }
        return;
      }
      std::uint32_t id = 0;
      if (offersAllow && sd_bus_message_read(reply, "u", &id) > 0) {
        // Only the server that showed the notice may press its action.
        const char* sender = sd_bus_message_get_sender(reply);
        if (sender != nullptr && trustedConnection(sender)) {
          serverUnique_ = sender;
          // The map is ordered by id, so trimming removes the smallest: a 257th entry pushes out
          // the lowest id. An id the server uses again takes the new notice's app id.
          offered_[id] = appID;
          while (offered_.size() > kOfferedKept) offered_.erase(offered_.begin());
        }
      }
      taken->set_value();
    });
  } catch (const DbusError& error) {
    taken->set_exception(std::make_exception_ptr(std::runtime_error(error.what())));
  }
}

// Keeping the verdict saves a bus query for each notice and also keeps the message about another
// user from being logged each time. A connection whose user cannot be learned is refused as well,
// without a message.
bool DesktopNotificationCenter::trustedConnection(const std::string& name) {
  if (auto kept = trusted_.find(name); kept != trusted_.end()) return kept->second;
  const auto user = bus_->userOf(name);
  const bool trusted = user && (*user == ::geteuid() || *user == 0);
  if (!trusted && user) {
    log_("the notification server on the session bus runs as another user (uid " + std::to_string(*user) +
         "); notices go to the log");
  }
  // Unique names are never given twice, so an answer holds for the connection's life.
  if (trusted_.size() >= kOfferedKept) trusted_.clear();
  trusted_[name] = trusted;
  return trusted;
}

void DesktopNotificationCenter::run() {
  nameThisThread("notify-bus");
  // Asked once, before the loop, so that the first send() already knows whether to offer the
  // button.
  serverHasActions_ = hasActions(*bus_);
  BusSlot invoked = bus_->addMatch(
      std::string("type='signal',interface='") + kInterface + "',member='ActionInvoked',path='" + kPath + "'",
      [this](sd_bus_message* signal) {
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(signal, "us", &id, &key) <= 0) return;
        const char* sender = sd_bus_message_get_sender(signal);
        const auto offered = offered_.find(id);
        // Signals reach every listener on the bus, including those about other programs' notices.
        // Only an id remembered from our own reply, signalled by the connection that last gave
        // such a reply, goes further.
        if (offered == offered_.end() || !sender || serverUnique_ != sender) return;
        if (std::strcmp(key, allowActionKey) == 0) offer_.allow(offered->second);
      });
  BusSlot closed = bus_->addMatch(
      std::string("type='signal',interface='") + kInterface + "',member='NotificationClosed',path='" + kPath + "'",
      [this](sd_bus_message* signal) {
        std::uint32_t id = 0, reason = 0;
        // Once closed, a notice can no longer be pressed. Ids that never offered the action are
        // not in the map, and erasing them does nothing.
        if (sd_bus_message_read(signal, "uu", &id, &reason) > 0) offered_.erase(id);
      });
  bool broken = false;
  for (;;) {
    if (!broken) {
      try {
        bus_->processPending();
      } catch (const DbusError& error) {
        log_(std::string("the session bus went away; notices go to the log: ") + error.what());
        // There is no way back from here: the loop leaves bus_ alone from now on and writes later
        // notices to the log, so callers of post() are still answered.
        broken = true;
      }
    }
    std::deque<Pending> batch;
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      // Swapping the whole queue out keeps the lock short, so post() is not held up while send()
      // talks to the bus.
      batch.swap(queue_);
      stopping = stopping_;
    }
    for (auto& pending : batch) {
      if (broken) {
        log_("notice: " + pending.body);
        pending.taken.set_value();
      } else {
        send(std::move(pending));
      }
    }
    if (!batch.empty()) continue;  // send what was queued before waiting
    // Reached only with an empty batch, so notices queued before the stop are handed to the bus or
    // the log first.
    if (stopping) break;

    pollfd waits[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    if (!broken) {
      // What the bus waits for and its next deadline can change with each message, so both are
      // asked for again on every pass.
      waits[1] = {bus_->fd(), bus_->events(), 0};
      if (const auto due = bus_->timeout()) {
        // Rounded up, because a wait cut short would spin until the deadline: 0.4 ms becomes 1 ms,
        // not 0. Without a deadline -1 waits until a descriptor is ready.
        timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due).count());
      }
    }
    if (::poll(waits, broken ? 1 : 2, timeoutMs) < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) {
      std::uint64_t count = 0;
      // One read resets the counter however many posts were signalled; the next pass takes all of
      // their notices together.
      [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
    }
  }
  // The last calls may still sit in the outgoing buffer, and no later pass will write them.
  if (!broken) {
    try {
      bus_->flush();
    } catch (const DbusError&) {
    }
  }
}

}  // namespace vantry
