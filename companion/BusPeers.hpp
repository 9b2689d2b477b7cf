// Who may use the companion's objects on the session bus: its own user and root, the same
// as on its command channel (root may signal and trace this user's programs anyway). The
// bus daemon tells each caller's user from its socket's credentials
// (GetConnectionUnixUser); the answer is kept per unique name, which a bus never gives
// twice. A session bus normally admits its own user alone, so this is the second line,
// for buses opened to others. Use on the bus connection's thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/dbus/BusConnection.hpp"

namespace vantry {

class BusPeers {
 public:
  static constexpr const char* kRefusal = "refused: the companion runs as another user";

  BusPeers(BusConnection& bus, uid_t ownUser);

  // True iff the sender of `message` is the companion's user or root; false when the bus
  // cannot tell who sent it.
  bool admitted(sd_bus_message* message);

  // The unique names on the bus, other than this connection's, of the companion's user or
  // root: where signals go one by one on a bus that other users share.
  std::vector<std::string> admittedConnections();

  // Sends the signal `make` builds (an empty message is not sent): once to every listener
  // on a bus of the companion's own user; on one that runs as another user (root's, shared
  // by users, where any connection may listen) once to each admitted connection, so that
  // signals tell others no more than the refused reads would. Raises DbusError.
  void sendSignal(const std::function<BusMessage()>& make);

  // Sets `error` to org.freedesktop.DBus.Error.AccessDenied with kRefusal, and returns
  // what an sd-bus handler returns for it.
  static int refuse(sd_bus_error* error);

 private:
  std::optional<uid_t> userOf(const std::string& sender);

  BusConnection& bus_;
  const uid_t own_;
  const bool shared_;  // the bus daemon runs as another user than own_ (or cannot tell)
  std::map<std::string, uid_t> users_;  // by unique name; emptied whole at 1,024 entries
};

}  // namespace vantry
