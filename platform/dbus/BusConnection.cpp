#include "platform/dbus/BusConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

namespace vantry {

namespace {

// sd-bus answers with negative errno values; this is the one place they become errors.
int check(int result, const std::string& what) {
  if (result < 0) throw DbusError(what + ": " + std::strerror(-result), -result);
  return result;
}

// An sd_bus_error that frees itself.
struct ErrorReply {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ErrorReply() = default;
  ~ErrorReply() { sd_bus_error_free(&error); }
  ErrorReply(const ErrorReply&) = delete;
  ErrorReply& operator=(const ErrorReply&) = delete;

  [[noreturn]] void raise(int result, const std::string& what) const {
    const std::string name = sd_bus_error_is_set(&error) ? error.name : "";
    const std::string message = error.message ? error.message : std::strerror(-result);
    throw DbusError(what + ": " + message, -result, name);
  }
};

template <typename Handler>
void deleteHandler(void* userdata) {
  delete static_cast<Handler*>(userdata);
}

// Handlers run inside sd_bus_process; an exception must not unwind through C frames.
int runHandler(sd_bus_message* message, void* userdata, sd_bus_error*) {
  try {
    (*static_cast<BusConnection::MessageHandler*>(userdata))(message);
  } catch (const std::exception& error) {
    spdlog::warn("a D-Bus handler failed: {}", error.what());
  }
  return 0;
}

std::chrono::microseconds monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

}  // namespace

DbusError::DbusError(const std::string& what, int error, std::string name)
    : std::runtime_error(what), error_(error), name_(std::move(name)) {}

BusMessage& BusMessage::operator=(BusMessage&& other) noexcept {
  if (this != &other) {
    sd_bus_message_unref(message_);
    message_ = other.release();
  }
  return *this;
}

sd_bus_message* BusMessage::release() { return std::exchange(message_, nullptr); }

BusSlot& BusSlot::operator=(BusSlot&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = other.release();
  }
  return *this;
}

sd_bus_slot* BusSlot::release() { return std::exchange(slot_, nullptr); }

void BusSlot::reset() { slot_ = sd_bus_slot_unref(slot_); }

BusConnection::BusConnection(BusKind kind) {
  const int result = kind == BusKind::system ? sd_bus_open_system(&bus_) : sd_bus_open_user(&bus_);
  check(result, kind == BusKind::system ? "the system bus cannot be reached" : "the session bus cannot be reached");
}

BusConnection BusConnection::atAddress(const std::string& address) {
  sd_bus* bus = nullptr;
  check(sd_bus_new(&bus), "a bus connection cannot be made");
  BusConnection connection(bus);
  check(sd_bus_set_address(bus, address.c_str()), "bad bus address " + address);
  check(sd_bus_set_bus_client(bus, 1), "bus client");
  check(sd_bus_start(bus), "the bus at " + address + " cannot be reached");
  return connection;
}

std::optional<BusConnection> BusConnection::tryOpen(BusKind kind) {
  try {
    return BusConnection(kind);
  } catch (const DbusError&) {
    return std::nullopt;
  }
}

BusConnection::~BusConnection() { sd_bus_flush_close_unref(bus_); }

BusConnection::BusConnection(BusConnection&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}

BusConnection& BusConnection::operator=(BusConnection&& other) noexcept {
  if (this != &other) {
    sd_bus_flush_close_unref(bus_);
    bus_ = std::exchange(other.bus_, nullptr);
  }
  return *this;
}

int BusConnection::fd() const { return check(sd_bus_get_fd(bus_), "bus descriptor"); }

short BusConnection::events() const {
  return static_cast<short>(check(sd_bus_get_events(bus_), "bus events"));
}

std::optional<std::chrono::microseconds> BusConnection::timeout() const {
  std::uint64_t due = 0;
  check(sd_bus_get_timeout(bus_, &due), "bus timeout");
  if (due == UINT64_MAX) return std::nullopt;
  const auto left = std::chrono::microseconds(due) - monotonicNow();
  return left.count() > 0 ? left : std::chrono::microseconds(0);
}

std::size_t BusConnection::processPending() {
  std::size_t handled = 0;
  for (;;) {
    const int result = sd_bus_process(bus_, nullptr);
    check(result, "the bus connection broke");
    if (result == 0) return handled;
    ++handled;
  }
}

bool BusConnection::wait(std::chrono::microseconds limit) {
  return check(sd_bus_wait(bus_, static_cast<std::uint64_t>(limit.count())), "waiting on the bus") > 0;
}

void BusConnection::flush() { check(sd_bus_flush(bus_), "sending to the bus"); }

bool BusConnection::isOpen() const { return bus_ != nullptr && sd_bus_is_open(bus_) > 0; }

std::string BusConnection::uniqueName() const {
  const char* name = nullptr;
  check(sd_bus_get_unique_name(bus_, &name), "unique name");
  return name;
}

std::optional<uid_t> BusConnection::daemonUser() const {
  // Only a local socket has a peer's credentials; another kind answers the overflow user.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return std::nullopt;
  return peer.uid;
}

std::optional<std::string> BusConnection::nameOwner(const std::string& name) {
  try {
    const BusMessage request =
        newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
    if (sd_bus_message_append(request.get(), "s", name.c_str()) < 0) return std::nullopt;
    const BusMessage reply = call(request);
    const char* owner = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &owner) < 0 || owner == nullptr) return std::nullopt;
    return std::string(owner);
  } catch (const DbusError&) {
    return std::nullopt;  // NameHasNoOwner, or no answer
  }
}

std::optional<uid_t> BusConnection::userOf(const std::string& name) {
  try {
    const BusMessage request =
        newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser");
    if (sd_bus_message_append(request.get(), "s", name.c_str()) < 0) return std::nullopt;
    const BusMessage reply = call(request);
    std::uint32_t user = 0;
    if (sd_bus_message_read(reply.get(), "u", &user) < 0) return std::nullopt;
    return static_cast<uid_t>(user);
  } catch (const DbusError&) {
    return std::nullopt;
  }
}

bool BusConnection::nameHasOwner(const std::string& name) {
  const BusMessage request =
      newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
  check(sd_bus_message_append(request.get(), "s", name.c_str()), "NameHasOwner");
  const BusMessage reply = call(request);
  int owned = 0;
  check(sd_bus_message_read(reply.get(), "b", &owned), "NameHasOwner reply");
  return owned != 0;
}

void BusConnection::requestName(const std::string& name) {
  const int result = sd_bus_request_name(bus_, name.c_str(), 0);
  // EEXIST is the bus's answer for a name that another connection owns, not a file.
  if (result == -EEXIST) throw DbusError("the bus name " + name + " belongs to another connection on this bus", EEXIST);
  check(result, "cannot take the bus name " + name);
}

BusSlot BusConnection::addMatch(const std::string& rule, MessageHandler handler) {
  auto owned = std::make_unique<MessageHandler>(std::move(handler));
  sd_bus_slot* slot = nullptr;
  check(sd_bus_add_match(bus_, &slot, rule.c_str(), runHandler, owned.get()), "cannot add the match " + rule);
  sd_bus_slot_set_destroy_callback(slot, deleteHandler<MessageHandler>);
  owned.release();  // the slot frees it
  return BusSlot(slot);
}

BusSlot BusConnection::addObject(const std::string& path, const std::string& interface, const sd_bus_vtable* vtable,
                                 void* userdata) {
  sd_bus_slot* slot = nullptr;
  check(sd_bus_add_object_vtable(bus_, &slot, path.c_str(), interface.c_str(), vtable, userdata),
        "cannot export " + interface + " at " + path);
  return BusSlot(slot);
}

BusSlot BusConnection::addObjectManager(const std::string& path) {
  sd_bus_slot* slot = nullptr;
  check(sd_bus_add_object_manager(bus_, &slot, path.c_str()), "cannot export an object manager at " + path);
  return BusSlot(slot);
}

void BusConnection::emitPropertiesChanged(const std::string& path, const std::string& interface,
                                          const std::vector<std::string>& properties) {
  std::vector<char*> names;
  for (const auto& property : properties) names.push_back(const_cast<char*>(property.c_str()));
  names.push_back(nullptr);
  check(sd_bus_emit_properties_changed_strv(bus_, path.c_str(), interface.c_str(), names.data()),
        "PropertiesChanged on " + path);
}

BusMessage BusConnection::newMethodCall(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& member) {
  sd_bus_message* message = nullptr;
  check(sd_bus_message_new_method_call(bus_, &message, destination.c_str(), path.c_str(), interface.c_str(),
                                       member.c_str()),
        "method call " + interface + "." + member);
  return BusMessage(message);
}

BusMessage BusConnection::newSignal(const std::string& path, const std::string& interface, const std::string& member) {
  sd_bus_message* message = nullptr;
  check(sd_bus_message_new_signal(bus_, &message, path.c_str(), interface.c_str(), member.c_str()),
        "signal " + interface + "." + member);
  return BusMessage(message);
}

void BusConnection::send(const BusMessage& message) {
  check(sd_bus_send(bus_, message.get(), nullptr), "sending to the bus");
}

BusMessage BusConnection::call(const BusMessage& message, std::chrono::microseconds timeout) {
  ErrorReply error;
  sd_bus_message* reply = nullptr;
  const int result =
      sd_bus_call(bus_, message.get(), static_cast<std::uint64_t>(timeout.count()), &error.error, &reply);
  if (result < 0) {
    const char* member = sd_bus_message_get_member(message.get());
    error.raise(result, std::string(member ? member : "a call") + " failed");
  }
  return BusMessage(reply);
}

BusSlot BusConnection::callAsync(const BusMessage& message, ReplyHandler handler, std::chrono::microseconds timeout) {
  auto owned = std::make_unique<ReplyHandler>(std::move(handler));
  sd_bus_slot* slot = nullptr;
  check(sd_bus_call_async(bus_, &slot, message.get(), runHandler, owned.get(),
                          static_cast<std::uint64_t>(timeout.count())),
        "sending to the bus");
  sd_bus_slot_set_destroy_callback(slot, deleteHandler<ReplyHandler>);
  owned.release();
  return BusSlot(slot);
}

void BusConnection::callAsyncDetached(const BusMessage& message, ReplyHandler handler,
                                      std::chrono::microseconds timeout) {
  BusSlot slot = callAsync(message, std::move(handler), timeout);
  // A floating slot is the connection's: it takes a reference of its own and drops it
  // after the reply, and ours goes now.
  sd_bus_slot* raw = slot.release();
  sd_bus_slot_set_floating(raw, 1);
  sd_bus_slot_unref(raw);
}

std::optional<BusMessage> BusConnection::property(const std::string& destination, const std::string& path,
                                                  const std::string& interface, const std::string& name,
                                                  const char* type) {
  ErrorReply error;
  sd_bus_message* reply = nullptr;
  // sd_bus_get_property leaves the reply positioned inside the variant, checked against `type`.
  if (sd_bus_get_property(bus_, destination.c_str(), path.c_str(), interface.c_str(), name.c_str(), &error.error,
                          &reply, type) < 0) {
    return std::nullopt;
  }
  return BusMessage(reply);
}

std::optional<std::string> BusConnection::stringProperty(const std::string& destination, const std::string& path,
                                                         const std::string& interface, const std::string& name) {
  auto reply = property(destination, path, interface, name, "s");
  const char* value = nullptr;
  if (!reply || sd_bus_message_read(reply->get(), "s", &value) < 0) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> BusConnection::objectPathProperty(const std::string& destination, const std::string& path,
                                                             const std::string& interface, const std::string& name) {
  auto reply = property(destination, path, interface, name, "o");
  const char* value = nullptr;
  if (!reply || sd_bus_message_read(reply->get(), "o", &value) < 0) return std::nullopt;
  return std::string(value);
}

std::optional<std::vector<std::string>> BusConnection::objectPathsProperty(const std::string& destination,
                                                                           const std::string& path,
                                                                           const std::string& interface,
                                                                           const std::string& name) {
  auto reply = property(destination, path, interface, name, "ao");
  if (!reply || sd_bus_message_enter_container(reply->get(), 'a', "o") < 0) return std::nullopt;
  std::vector<std::string> paths;
  for (;;) {
    const char* value = nullptr;
    const int result = sd_bus_message_read(reply->get(), "o", &value);
    if (result < 0) return std::nullopt;
    if (result == 0) break;
    paths.emplace_back(value);
  }
  return paths;
}

std::optional<std::uint32_t> BusConnection::uint32Property(const std::string& destination, const std::string& path,
                                                           const std::string& interface, const std::string& name) {
  auto reply = property(destination, path, interface, name, "u");
  std::uint32_t value = 0;
  if (!reply || sd_bus_message_read(reply->get(), "u", &value) < 0) return std::nullopt;
  return value;
}

std::optional<bool> BusConnection::boolProperty(const std::string& destination, const std::string& path,
                                                const std::string& interface, const std::string& name) {
  auto reply = property(destination, path, interface, name, "b");
  int value = 0;
  if (!reply || sd_bus_message_read(reply->get(), "b", &value) < 0) return std::nullopt;
  return value != 0;
}

std::optional<std::vector<std::uint8_t>> BusConnection::bytesProperty(const std::string& destination,
                                                                      const std::string& path,
                                                                      const std::string& interface,
                                                                      const std::string& name) {
  auto reply = property(destination, path, interface, name, "ay");
  const void* data = nullptr;
  std::size_t size = 0;
  if (!reply || sd_bus_message_read_array(reply->get(), 'y', &data, &size) < 0) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

}  // namespace vantry
