/*
 * Decides which D-Bus connections may be dealt with: those run by the own user or by root.
 * admitted judges an incoming message by its sender, sendSignal addresses outgoing signals, and
 * both rely on userOf, which asks the bus daemon for a connection's user and keeps the answer in
 * users_. When the daemon itself runs as the own user, signals go out once, without a destination.
 */
#include "companion/BusPeers.hpp"

#include <cstdlib>

namespace vantry {

namespace {

constexpr std::size_t kMaxKept = 1024;

}  // namespace

namespace {

// An unknown daemon user counts as another, which makes sendSignal address its signals one by one.
bool runsAsAnother(const BusConnection& bus, uid_t own) {
  const auto runner = bus.daemonUser();
  return !runner || *runner != own;
}

}  // namespace

BusPeers::BusPeers(BusConnection& bus, uid_t ownUser)
    : bus_(bus), own_(ownUser), shared_(runsAsAnother(bus, ownUser)) {}

void BusPeers::sendSignal(const std::function<BusMessage()>& make) {
  if (!shared_) {
    if (BusMessage signal = make()) bus_.send(signal);
    return;
  }
  for (const auto& peer : admittedConnections()) {
    // A message carries a single destination, so a fresh signal is made for each peer.
    BusMessage signal = make();
    if (!signal || sd_bus_message_set_destination(signal.get(), peer.c_str()) < 0) continue;
    bus_.send(signal);
  }
}

bool BusPeers::admitted(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr) return false;  // only a direct peer sends without a name; ours is the daemon
  const auto user = userOf(sender);
  return user && (*user == own_ || *user == 0);
}

std::optional<uid_t> BusPeers::userOf(const std::string& sender) {
  if (auto kept = users_.find(sender); kept != users_.end()) return kept->second;
  try {
    const BusMessage request =
        bus_.newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser");
    if (sd_bus_message_append(request.get(), "s", sender.c_str()) < 0) return std::nullopt;
    const BusMessage reply = bus_.call(request);
    std::uint32_t user = 0;
    if (sd_bus_message_read(reply.get(), "u", &user) < 0) return std::nullopt;
    // Emptying the full cache only costs new queries. Failed lookups are not kept, so they are
    // asked again.
    if (users_.size() >= kMaxKept) users_.clear();
    users_[sender] = user;
    return user;
  } catch (const DbusError&) {
    return std::nullopt;  // the sender left already, or the daemon did not answer
  }
}

std::vector<std::string> BusPeers::admittedConnections() {
  std::vector<std::string> names;
  try {
    const BusMessage request =
        bus_.newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
    const BusMessage reply = bus_.call(request);
    char** listed = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &listed) < 0) return names;
    const std::string own = bus_.uniqueName();
    for (char** name = listed; name && *name; ++name) {
      const std::string candidate(*name);
      // sd_bus_message_read_strv hands the array and its strings to the caller; the string is
      // freed before any continue can skip it.
      std::free(*name);
      // Names without a leading colon are well-known ones, whose owners are already listed under
      // their unique names.
      if (!candidate.starts_with(':') || candidate == own) continue;
      if (const auto user = userOf(candidate); user && (*user == own_ || *user == 0)) names.push_back(candidate);
    }
    std::free(listed);
  } catch (const DbusError&) {
  }
  return names;
}

int BusPeers::refuse(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, kRefusal);
}

}  // namespace vantry
