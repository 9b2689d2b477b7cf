// One connection to a D-Bus message bus (the system bus or the user's session bus) over
// sd-bus, with RAII owners for sd-bus's messages and slots. A connection is not
// thread-safe: one thread at a time uses it and everything made from it, and every
// callback (signal handlers, exported methods, async replies) runs on the thread that
// calls processPending(). It starts no thread of its own.
//
// Driving it from an event loop: wait until fd() is ready for events() (poll bits) or
// timeout() has passed, call processPending(), and wait again; processPending() also
// sends what is queued, so call it after queueing messages from outside a callback.
// With asio: a posix::stream_descriptor over a dup() of fd(), async_wait for read (and
// for write while events() asks for POLLOUT), a steady_timer for timeout().
// A thread of its own may instead loop on wait() and processPending().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include <systemd/sd-bus.h>

namespace vantry {

enum class BusKind {
  system,   // the bus at DBUS_SYSTEM_BUS_ADDRESS, else the system's standard socket
  session,  // the bus at DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus
};

// Raised when the bus cannot be reached or refuses a request. `name` is the D-Bus error
// name of an error reply ("org.freedesktop.DBus.Error.ServiceUnknown"), empty otherwise;
// `error` the errno sd-bus gave.
class DbusError : public std::runtime_error {
 public:
  DbusError(const std::string& what, int error, std::string name = {});
  int error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  int error_;
  std::string name_;
};

// Owns one reference to an sd-bus message. Moves, never copies.
class BusMessage {
 public:
  BusMessage() = default;
  // Takes over the reference `message` carries (as sd-bus's constructors hand it out).
  explicit BusMessage(sd_bus_message* message) : message_(message) {}
  ~BusMessage() { sd_bus_message_unref(message_); }
  BusMessage(BusMessage&& other) noexcept : message_(other.release()) {}
  BusMessage& operator=(BusMessage&& other) noexcept;
  BusMessage(const BusMessage&) = delete;
  BusMessage& operator=(const BusMessage&) = delete;

  sd_bus_message* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }
  sd_bus_message* release();

 private:
  sd_bus_message* message_ = nullptr;
};

// A registration on the bus (a match, an exported object, a pending async call): it
// lasts as long as this object, and ends when it is destroyed or reset. Moves, never copies.
class BusSlot {
 public:
  BusSlot() = default;
  explicit BusSlot(sd_bus_slot* slot) : slot_(slot) {}
  ~BusSlot() { sd_bus_slot_unref(slot_); }
  BusSlot(BusSlot&& other) noexcept : slot_(other.release()) {}
  BusSlot& operator=(BusSlot&& other) noexcept;
  BusSlot(const BusSlot&) = delete;
  BusSlot& operator=(const BusSlot&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }
  sd_bus_slot* release();
  void reset();

 private:
  sd_bus_slot* slot_ = nullptr;
};

class BusConnection {
 public:
  // Called with each matching message; what it throws is caught and logged, not raised
  // out of processPending().
  using MessageHandler = std::function<void(sd_bus_message* message)>;
  // Called once with the reply or the error reply (sd_bus_message_is_method_error).
  using ReplyHandler = std::function<void(sd_bus_message* reply)>;

  static constexpr std::chrono::microseconds defaultCallTimeout = std::chrono::seconds(5);

  // Connects to the bus of `kind`; raises DbusError when it cannot be reached.
  explicit BusConnection(BusKind kind);
  // Connects to the bus at a D-Bus address ("unix:path=/run/..."); raises DbusError.
  static BusConnection atAddress(const std::string& address);
  // The connection, or absent when the bus cannot be reached.
  static std::optional<BusConnection> tryOpen(BusKind kind);

  ~BusConnection();
  BusConnection(BusConnection&& other) noexcept;
  BusConnection& operator=(BusConnection&& other) noexcept;
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // The descriptor to wait on; it stays the same for the connection's life.
  int fd() const;
  // The poll() bits (POLLIN, POLLOUT) to wait for on fd() right now.
  short events() const;
  // How long until processPending() must run even if fd() stays quiet; absent when
  // nothing is due, zero when it is due now.
  std::optional<std::chrono::microseconds> timeout() const;
  // Dispatches everything already received and sends what is queued; returns how many
  // messages were handled. Raises DbusError once the connection is broken (the bus went away).
  std::size_t processPending();
  // Blocks up to `limit` until processPending() has work. Returns false on timeout.
  bool wait(std::chrono::microseconds limit);
  // Sends everything queued, blocking until it is written.
  void flush();
  // False once the bus has closed the connection.
  bool isOpen() const;

  // This connection's unique name on the bus (":1.42").
  std::string uniqueName() const;
  // The user the bus daemon runs as, from the socket's peer credentials; absent when the
  // transport does not tell. A bus run by another user answers whatever it likes about who
  // calls and who owns a name, and reads every message: trust only one of your own or root's.
  std::optional<uid_t> daemonUser() const;
  // Whether some connection owns `name` now (a service is running). Raises DbusError
  // when the bus does not answer.
  bool nameHasOwner(const std::string& name);
  // The unique name of the connection that owns `name` now; absent when none does or the
  // bus does not answer.
  std::optional<std::string> nameOwner(const std::string& name);
  // The user of the connection `name` (unique or well-known) as the bus daemon tells it;
  // absent when it is gone or the bus does not answer.
  std::optional<uid_t> userOf(const std::string& name);
  // Takes a well-known name for this connection; raises DbusError when another owns it.
  void requestName(const std::string& name);

  // Runs `handler` for every message matching the D-Bus match rule `rule`
  // ("type='signal',sender='...',interface='...',member='...'"); raises DbusError on a bad
  // rule or a broken connection. The match ends with the slot.
  BusSlot addMatch(const std::string& rule, MessageHandler handler);
  // Exports an object: `vtable` (SD_BUS_VTABLE_START ... SD_BUS_VTABLE_END) at `path`
  // under `interface`, its callbacks given `userdata`. The vtable and userdata must
  // outlive the slot. Raises DbusError when the path and interface are taken.
  BusSlot addObject(const std::string& path, const std::string& interface, const sd_bus_vtable* vtable,
                    void* userdata);
  // Answers org.freedesktop.DBus.ObjectManager at `path` for the objects below it.
  BusSlot addObjectManager(const std::string& path);
  // Tells listeners that the named properties of the exported object changed (sends
  // org.freedesktop.DBus.Properties.PropertiesChanged with their values).
  void emitPropertiesChanged(const std::string& path, const std::string& interface,
                             const std::vector<std::string>& properties);

  // A new method call to fill with sd_bus_message_append before call() or callAsync().
  BusMessage newMethodCall(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& member);
  // A new signal to fill, then send().
  BusMessage newSignal(const std::string& path, const std::string& interface, const std::string& member);
  // Sends a message without waiting for an answer.
  void send(const BusMessage& message);
  // Sends a method call and blocks up to `timeout` for its reply; raises DbusError with
  // the error's name on an error reply or a timeout. Other messages that arrive meanwhile
  // wait for the next processPending().
  BusMessage call(const BusMessage& message, std::chrono::microseconds timeout = defaultCallTimeout);
  // Sends a method call; `handler` runs from processPending() with the reply. Dropping the
  // slot first abandons the call.
  BusSlot callAsync(const BusMessage& message, ReplyHandler handler,
                    std::chrono::microseconds timeout = defaultCallTimeout);

  // As callAsync, but the call is the connection's to keep: it lasts until its reply (or
  // its timeout, or the connection's end), and `handler` is dropped after it ran.
  void callAsyncDetached(const BusMessage& message, ReplyHandler handler,
                         std::chrono::microseconds timeout = defaultCallTimeout);

  // One property of a remote object, read with Properties.Get; absent when the service,
  // object or property is missing or of another type.
  std::optional<std::string> stringProperty(const std::string& destination, const std::string& path,
                                            const std::string& interface, const std::string& name);
  std::optional<std::string> objectPathProperty(const std::string& destination, const std::string& path,
                                                const std::string& interface, const std::string& name);
  std::optional<std::vector<std::string>> objectPathsProperty(const std::string& destination,
                                                              const std::string& path,
                                                              const std::string& interface,
                                                              const std::string& name);
  std::optional<std::uint32_t> uint32Property(const std::string& destination, const std::string& path,
                                              const std::string& interface, const std::string& name);
  std::optional<bool> boolProperty(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& name);
  std::optional<std::vector<std::uint8_t>> bytesProperty(const std::string& destination, const std::string& path,
                                                         const std::string& interface, const std::string& name);

  // The sd-bus connection, for calls this class does not wrap. Stays owned here.
  sd_bus* get() const { return bus_; }

 private:
  explicit BusConnection(sd_bus* bus) : bus_(bus) {}
  std::optional<BusMessage> property(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& name, const char* type);

  sd_bus* bus_ = nullptr;
};

}  // namespace vantry
