#include "companion/BusPeers.hpp"

namespace vantry {

namespace {

constexpr std::size_t kMaxKept = 1024;

}  // namespace

BusPeers::BusPeers(BusConnection& bus, uid_t ownUser) : bus_(bus), own_(ownUser) {}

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
    if (users_.size() >= kMaxKept) users_.clear();
    users_[sender] = user;
    return user;
  } catch (const DbusError&) {
    return std::nullopt;  // the sender left already, or the daemon did not answer
  }
}

int BusPeers::refuse(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, kRefusal);
}

}  // namespace vantry
