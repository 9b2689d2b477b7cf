/*
 * Tests BusConnection against a private message bus: opening it, exporting an object, calling
 * methods, reading properties, matching signals and losing the bus. Server and client connections
 * share the test's one thread, so a blocking call to the test's own object would wait for a reply
 * that nobody is there to send. Those calls go out asynchronously, and the test then processes
 * both connections in turn until the callback has stored the answer. Blocking calls are kept for
 * what the bus itself answers. Every waiting loop has an outer limit, so a lost message fails the
 * test.
 */
#include "platform/dbus/BusConnection.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "PrivateBus.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr auto kOuterLimit = 20s;

// Runs `connection` as an event loop would: poll on its descriptor and timeout, then
// process, until `done` or the outer limit.
template <typename Done>
bool driveUntil(BusConnection& connection, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
  // Messages already read into the connection's queue do not make its descriptor readable, so they
  // are handled before the first poll.
  connection.processPending();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd wanted{connection.fd(), connection.events(), 0};
    // With no timeout pending, poll still wakes after about a second to check the deadline again.
    // The cast to milliseconds rounds down, so one is added: 0.4 ms becomes 1 ms, not a poll of 0
    // that would spin until the timeout is due.
    const auto due = connection.timeout().value_or(1s);
    ::poll(&wanted, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due).count()) + 1);
    connection.processPending();
  }
  return true;
}

// An exported object with one method and one read-only property, as an owner of a bus
// name would export it.
struct Counter {
  std::uint32_t count = 0;
  std::string label = "first";

  // The userdata is the Counter given to addObject, so it must outlive the exported object. A
  // negative return makes sd-bus answer the caller with an error.
  static int add(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Counter*>(userdata);
    std::uint32_t step = 0;
    if (int r = sd_bus_message_read(call, "u", &step); r < 0) return r;
    self->count += step;
    return sd_bus_reply_method_return(call, "u", self->count);
  }
  static int getLabel(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<Counter*>(userdata)->label.c_str());
  }
};

// Label's offset of 0 hands getLabel the Counter itself as userdata. The change flag is what
// allows PropertiesChanged to be emitted for Label.
const sd_bus_vtable kCounterVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Add", "u", "u", Counter::add, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Label", "s", Counter::getLabel, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

class BusConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so the tests use bus_ without checking
    // it.
    if (auto missing = testing::privateBusMissing()) GTEST_SKIP() << *missing;
    bus_.emplace();
  }
  std::optional<testing::PrivateBus> bus_;
};

TEST_F(BusConnectionTest, BothBusKindsFollowTheirAddressVariables) {
  for (const BusKind kind : {BusKind::system, BusKind::session}) {
    BusConnection connection(kind);
    EXPECT_TRUE(connection.isOpen());
    EXPECT_TRUE(connection.nameHasOwner(connection.uniqueName())) << "connected to the private bus";
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantry-test-bus", 1);
  // Nothing listens at this address. The same failure is an empty optional from tryOpen and a
  // DbusError from the constructor.
  EXPECT_FALSE(BusConnection::tryOpen(BusKind::session).has_value());
  EXPECT_THROW(BusConnection{BusKind::session}, DbusError);
}

TEST_F(BusConnectionTest, ExportedObjectAnswersCallsAndPropertiesFromAnotherConnection) {
  BusConnection server = bus_->connect();
  Counter counter;
  // The counter is declared before the slot, so it is destroyed after it.
  BusSlot object = server.addObject("/org/example/Counter", "org.example.Counter", kCounterVtable, &counter);
  server.requestName("org.example.Counter");

  BusConnection client = bus_->connect();
  ASSERT_TRUE(client.nameHasOwner("org.example.Counter"));
  try {
    client.requestName("org.example.Counter");
    ADD_FAILURE() << "the name is the server's";
  } catch (const DbusError& taken) {
    // Regression: it said "is taken: File exists".
    EXPECT_STREQ(taken.what(), "the bus name org.example.Counter belongs to another connection on this bus");
  }

  // The server answers only while its loop runs; the client waits asynchronously.
  std::optional<std::uint32_t> answer;
  BusMessage add = client.newMethodCall("org.example.Counter", "/org/example/Counter", "org.example.Counter", "Add");
  ASSERT_GE(sd_bus_message_append(add.get(), "u", 5u), 0);
  BusSlot pending = client.callAsync(add, [&](sd_bus_message* reply) {
    std::uint32_t value = 0;
    // An error reply leaves the answer empty; the loop below then runs to its limit and the
    // expectations fail.
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &value) > 0) {
      answer = value;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    // Only the server waits, for 10 ms at most, so the client gets its turn soon even when the
    // server has nothing to do.
    server.wait(10ms);
    server.processPending();
    client.processPending();
  }
  EXPECT_EQ(answer, 5u);
  EXPECT_EQ(counter.count, 5u);

  // A property changed on the server reaches a client that matches PropertiesChanged.
  std::optional<std::string> announced;
  BusSlot match = client.addMatch(
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='/org/example/Counter'",
      [&](sd_bus_message*) { announced = "changed"; });
  // The label changes before the signal is emitted, because its value is read through getLabel.
  counter.label = "second";
  server.emitPropertiesChanged("/org/example/Counter", "org.example.Counter", {"Label"});
  // Only the client is driven from here on, so the signal must leave the server's queue now.
  server.flush();
  EXPECT_TRUE(driveUntil(client, [&] { return announced.has_value(); }));
}

TEST_F(BusConnectionTest, PropertyReadsAreAbsentForMissingServicesAndWrongTypes) {
  BusConnection server = bus_->connect();
  Counter counter;
  BusSlot object = server.addObject("/org/example/Counter", "org.example.Counter", kCounterVtable, &counter);
  server.requestName("org.example.Counter");
  BusConnection client = bus_->connect();

  // The server's loop runs on this thread too: each read is sent async, then both are driven.
  std::optional<std::string> label;
  BusMessage get = client.newMethodCall("org.example.Counter", "/org/example/Counter",
                                        "org.freedesktop.DBus.Properties", "Get");
  ASSERT_GE(sd_bus_message_append(get.get(), "ss", "org.example.Counter", "Label"), 0);
  BusSlot pending = client.callAsync(get, [&](sd_bus_message* reply) {
    const char* value = nullptr;
    // The text belongs to the reply message, so it is copied into the string while the callback
    // runs.
    if (sd_bus_message_read(reply, "v", "s", &value) > 0) label = value;
  });
  const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
  while (!label && std::chrono::steady_clock::now() < deadline) {
    server.wait(10ms);
    server.processPending();
    client.processPending();
  }
  EXPECT_EQ(label, "first");

  // Nobody owns this name, so the bus itself answers with an error and the server's loop is not
  // needed.
  EXPECT_EQ(client.stringProperty("org.example.Missing", "/", "org.example.Missing", "Label"), std::nullopt);
  // The bus's own Features property is a list of strings, not a string.
  EXPECT_EQ(client.stringProperty("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Features"),
            std::nullopt);
  BusMessage call = client.newMethodCall("org.example.Missing", "/", "org.example.Missing", "Nothing");
  try {
    client.call(call, 2s);
    ADD_FAILURE() << "a call to a missing service must fail";
  } catch (const DbusError& error) {
    // The error name tells a missing service from a call that merely ran out of its two seconds.
    EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
  }
}

TEST_F(BusConnectionTest, DroppingAMatchSlotEndsDelivery) {
  BusConnection sender = bus_->connect();
  BusConnection receiver = bus_->connect();
  int seen = 0;
  auto rule = "type='signal',interface='org.example.Ping',member='Ping',sender='" + sender.uniqueName() + "'";
  BusSlot match = receiver.addMatch(rule, [&](sd_bus_message*) { ++seen; });
  // A marker signal on a second match shows when everything before it was delivered.
  int markers = 0;
  BusSlot marker = receiver.addMatch(
      "type='signal',interface='org.example.Ping',member='Marker',sender='" + sender.uniqueName() + "'",
      [&](sd_bus_message*) { ++markers; });
  receiver.flush();
  // AddMatch is a call to the bus: a round trip makes sure it is in force before sending.
  receiver.nameHasOwner(sender.uniqueName());

  sender.send(sender.newSignal("/", "org.example.Ping", "Ping"));
  sender.send(sender.newSignal("/", "org.example.Ping", "Marker"));
  sender.flush();
  // The bus keeps the order of one sender's messages, so once the marker has arrived the Ping
  // before it has too.
  ASSERT_TRUE(driveUntil(receiver, [&] { return markers == 1; }));
  EXPECT_EQ(seen, 1);

  match.reset();
  // Another round trip, so that the bus has handled the match's removal before the next Ping is
  // sent.
  receiver.nameHasOwner(sender.uniqueName());
  sender.send(sender.newSignal("/", "org.example.Ping", "Ping"));
  sender.send(sender.newSignal("/", "org.example.Ping", "Marker"));
  sender.flush();
  // The marker's match is still in force, so its second signal proves the second Ping had its
  // chance, without waiting out a fixed time.
  ASSERT_TRUE(driveUntil(receiver, [&] { return markers == 2; }));
  EXPECT_EQ(seen, 1) << "no delivery after the slot went";
}

TEST_F(BusConnectionTest, TheBusGoingAwayBreaksProcessing) {
  BusConnection connection = bus_->connect();
  // Ends the bus while the connection is still open on this side; the loss shows only when the
  // connection is next used.
  bus_.reset();
  bool broke = false;
  const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
  while (!broke && std::chrono::steady_clock::now() < deadline) {
    try {
      // Either call may be the one that notices the loss, so both are inside the try.
      connection.wait(100ms);
      connection.processPending();
    } catch (const DbusError&) {
      broke = true;
    }
  }
  EXPECT_TRUE(broke);
  EXPECT_FALSE(connection.isOpen());
}

}  // namespace
}  // namespace vantry
