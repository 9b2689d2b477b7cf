/*
 * Serves the companion's state and commands to D-Bus clients through sd-bus. The static callbacks
 * get their object back from the user data given at registration, ask BusPeers whether the sender
 * is admitted, and then either read state_ or run one of the actions. publish() is what replaces
 * state_: it compares the new state with the old one and signals the difference, so reads and
 * signals draw on the same values. Exceptions from the actions are turned into D-Bus errors before
 * control returns to sd-bus.
 */
#include "companion/CompanionBus.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "cli/CommandError.hpp"
#include "companion/SnapshotView.hpp"
#include "presentation/Messages.hpp"

namespace vantry {

namespace {

// The reason counts only while limits are on: a state with limits off gives an empty string even
// if it still carries a reason, so a reason that changes while they are off is not reported.
std::string reasonOf(const DesktopState& state) {
  return state.limited && state.reason ? reasonText(*state.reason) : std::string();
}

// The properties whose values differ between two states, in the interface's order.
std::vector<std::string> changedProperties(const DesktopState& before, const DesktopState& after) {
  // The names pushed here must be ones that appendProperty() knows. It answers -ENOENT for others,
  // and then propertiesChanged() gives up the whole signal, not just that entry.
  std::vector<std::string> names;
  if (before.limited != after.limited) names.push_back("Limited");
  if (reasonOf(before) != reasonOf(after)) names.push_back("Reason");
  if (Presentation::headerDetail(before.limited, before.reason) != Presentation::headerDetail(after.limited, after.reason)) {
    names.push_back("ReasonText");
  }
  if (before.network != after.network) names.push_back("Network");
  if (before.networkMark != after.networkMark) names.push_back("NetworkMark");
  if (before.todayBytes != after.todayBytes) names.push_back("TodayBytes");
  if (before.slowing != after.slowing) names.push_back("Slowing");
  return names;
}

// What an action raised, as the error reply its caller gets.
int failure(sd_bus_error* error, const std::exception_ptr& raised) {
  // Rethrowing lets one place sort errors by type for all the method handlers. The first matching
  // handler wins, so the specific UsageError stands ahead of std::exception, and the last handler
  // keeps anything else from unwinding through sd-bus, which is C.
  try {
    std::rethrow_exception(raised);
  } catch (const UsageError& wrong) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, wrong.what());
  } catch (const std::exception& failed) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, failed.what());
  } catch (...) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "the companion failed");
  }
}

}  // namespace

int CompanionBus::property(sd_bus* bus, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                           sd_bus_error* error) {
  // `self` is the pointer the constructor handed to addObject().
  auto& api = *static_cast<CompanionBus*>(self);
  // Reads for a PropertiesChanged of our own have no message behind them.
  if (sd_bus_message* asking = sd_bus_get_current_message(bus); asking && !api.peers_.admitted(asking)) {
    return BusPeers::refuse(error);
  }
  const int result = appendProperty(reply, api.state_, name);
  // sd_bus_error_setf gives the caller a named D-Bus error; other negative results go back to
  // sd-bus unchanged.
  if (result == -ENOENT) return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return result;
}

// Used both for reads and for the variants in PropertiesChanged, so a client sees the same
// encoding either way. The type strings here must agree with signatureOf() and with the table in
// vtable().
int CompanionBus::appendProperty(sd_bus_message* reply, const DesktopState& state, std::string_view property) {
  if (property == "Limited") return sd_bus_message_append(reply, "b", static_cast<int>(state.limited));
  if (property == "Reason") return sd_bus_message_append(reply, "s", reasonOf(state).c_str());
  if (property == "ReasonText") {
    return sd_bus_message_append(reply, "s", std::string(Presentation::headerDetail(state.limited, state.reason)).c_str());
  }
  // D-Bus has no null, so an absent network is sent as an empty string, as is an absent mark
  // below.
  if (property == "Network") return sd_bus_message_append(reply, "s", state.network.value_or("").c_str());
  if (property == "NetworkMark") {
    const std::string mark = state.networkMark ? std::string(jsonText(*state.networkMark)) : std::string();
    return sd_bus_message_append(reply, "s", mark.c_str());
  }
  // The arguments are variadic and "t" takes exactly 64 bits, hence the explicit width.
  if (property == "TodayBytes") return sd_bus_message_append(reply, "t", static_cast<std::uint64_t>(state.todayBytes));
  if (property == "Slowing") {
    // The first failure is kept in `result` and skips the remaining appends. With nothing slowed,
    // the container is opened and closed around no elements, which gives an empty array.
    int result = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& slowed : state.slowing) {
      if (result >= 0) result = sd_bus_message_append(reply, "s", slowed.c_str());
    }
    return result < 0 ? result : sd_bus_message_close_container(reply);
  }
  return -ENOENT;
}

// The type a variant is opened with before appendProperty() fills it; a mismatch makes that append
// fail. Names not listed fall through to "s", so a new property that is not a string needs its own
// line.
const char* CompanionBus::signatureOf(std::string_view property) {
  if (property == "Limited") return "b";
  if (property == "TodayBytes") return "t";
  if (property == "Slowing") return "as";
  return "s";
}

int CompanionBus::setLimits(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& api = *static_cast<CompanionBus*>(self);
  if (!api.peers_.admitted(call)) return BusPeers::refuse(error);
  // sd-bus stores a "b" through an int pointer, so a bool here would be overwritten past its end.
  int on = 0;
  if (const int result = sd_bus_message_read(call, "b", &on); result < 0) return result;
  bool limited = false;
  try {
    // The reply carries the state after the switch, which can differ from the one asked for.
    limited = api.actions_.setLimits(on != 0);
  } catch (...) {
    return failure(error, std::current_exception());
  }
  return sd_bus_reply_method_return(call, "b", static_cast<int>(limited));
}

int CompanionBus::allowForSession(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& api = *static_cast<CompanionBus*>(self);
  if (!api.peers_.admitted(call)) return BusPeers::refuse(error);
  // sd-bus lends a pointer into the message: it is not freed here and is valid only as long as
  // `call`.
  const char* app = nullptr;
  if (const int result = sd_bus_message_read(call, "s", &app); result < 0) return result;
  if (std::strlen(app) == 0) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the application is empty");
  try {
    api.actions_.allowForSession(app);
  } catch (...) {
    return failure(error, std::current_exception());
  }
  return sd_bus_reply_method_return(call, "");
}

int CompanionBus::setRule(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& api = *static_cast<CompanionBus*>(self);
  if (!api.peers_.admitted(call)) return BusPeers::refuse(error);
  const char* app = nullptr;
  const char* action = nullptr;
  std::int64_t allowance = 0;
  if (const int result = sd_bus_message_read(call, "ssx", &app, &action, &allowance); result < 0) return result;
  std::string answer;
  try {
    // A negative allowance stands for "not given", since the signature has no optional type: -1
    // becomes nullopt, while 0 and 500 are passed on as they are.
    answer = api.actions_.setRule(app, action, allowance < 0 ? std::nullopt : std::optional<std::int64_t>(allowance));
  } catch (...) {
    return failure(error, std::current_exception());
  }
  return sd_bus_reply_method_return(call, "s", answer.c_str());
}

// Order as in companion/dbus/org.vantry.Companion1.xml.
const sd_bus_vtable* CompanionBus::vtable() {
  // Static because sd-bus keeps using the table while the object is registered.
  // SD_BUS_VTABLE_UNPRIVILEGED opens the methods to callers without privileges, so admitted() in
  // each handler is what decides. EMITS_CHANGE promises clients the new value within
  // PropertiesChanged, which propertiesChanged() has to honour.
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD_WITH_NAMES("SetLimits", "b", SD_BUS_PARAM(on), "b", SD_BUS_PARAM(limited), &CompanionBus::setLimits,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("AllowForSession", "s", SD_BUS_PARAM(app), "", , &CompanionBus::allowForSession,
                               SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("SetRule", "ssx", SD_BUS_PARAM(app) SD_BUS_PARAM(action) SD_BUS_PARAM(allowanceMegabytes),
                               "s", SD_BUS_PARAM(message), &CompanionBus::setRule, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL_WITH_NAMES("LimitedChanged", "bs", SD_BUS_PARAM(limited) SD_BUS_PARAM(reason), 0),
      SD_BUS_SIGNAL_WITH_NAMES("AlertRaised", "sss", SD_BUS_PARAM(kind) SD_BUS_PARAM(subject) SD_BUS_PARAM(text), 0),
      SD_BUS_PROPERTY("Limited", "b", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Reason", "s", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("ReasonText", "s", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Network", "s", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("NetworkMark", "s", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("TodayBytes", "t", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Slowing", "as", &CompanionBus::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};
  return table;
}

CompanionBus::CompanionBus(BusConnection& bus, BusPeers& peers, Actions actions)
    : bus_(bus), peers_(peers), actions_(std::move(actions)) {

  // Exported before the name is requested, so a client that finds the name also finds the object.
  // sd-bus holds `this` from here on, so the instance must stay at its address.
  object_ = bus_.addObject(kPath, kInterface, vtable(), this);
  try {
    bus_.requestName(kName);
  } catch (const DbusError& error) {
    // On a bus that other users share, one of them may have taken the name first, to
    // receive the calls meant for this companion: say whose it is.
    const auto holder = error.error() == EEXIST ? bus_.userOf(kName) : std::nullopt;
    // The original error stands if the holder is unknown, this same user or root. For a companion
    // of uid 1000, a holder with uid 1000 or 0 rethrows it, while uid 1001 gets the message below.
    if (!holder || *holder == ::geteuid() || *holder == 0) throw;
    throw DbusError(std::string("the bus name ") + kName + " is held by a program of another user (uid " +
                        std::to_string(*holder) + "), which gets the calls meant for this companion",
                    EEXIST);
  }
}

// Runs before the members are destroyed, so the name is given up while the object is still
// exported, the reverse of the constructor's order.
CompanionBus::~CompanionBus() {
  // The name goes with the connection as well; released here so that a companion that
  // keeps its connection (and stops its API) frees it at once.
  sd_bus_release_name(bus_.get(), kName);
}

void CompanionBus::publish(const DesktopState& state) {
  // Replaced before any signal is built, because the signals take their values from state_. If
  // only todayBytes goes from 100 to 150, `changed` is just TodayBytes and LimitedChanged is not
  // sent.
  const DesktopState before = std::exchange(state_, state);
  const auto changed = changedProperties(before, state_);
  if (changed.empty()) return;
  try {
    // The builder refers to `changed` and state_ rather than copying them, so it has to run before
    // publish() returns.
    peers_.sendSignal([&] { return propertiesChanged(changed); });
    if (before.limited != state_.limited || reasonOf(before) != reasonOf(state_)) {
      peers_.sendSignal([&] {
        BusMessage signal = bus_.newSignal(kPath, kInterface, "LimitedChanged");
        if (sd_bus_message_append(signal.get(), "bs", static_cast<int>(state_.limited), reasonOf(state_).c_str()) < 0) {
          return BusMessage();
        }
        return signal;
      });
    }
  } catch (const DbusError& error) {
    // Only logged, so a bus failure does not stop the caller; state_ already holds the new values,
    // and reads answer with them.
    spdlog::warn("the D-Bus API could not tell a change: {}", error.what());
  }
}

// Nothing is stored: an alert exists only as its signal, and no property lets a client ask for it
// later.
void CompanionBus::alert(const std::string& kind, const std::string& subject, const std::string& text) {
  try {
    peers_.sendSignal([&] {
      BusMessage signal = bus_.newSignal(kPath, kInterface, "AlertRaised");
      if (sd_bus_message_append(signal.get(), "sss", kind.c_str(), subject.c_str(), text.c_str()) < 0) return BusMessage();
      return signal;
    });
  } catch (const DbusError& error) {
    spdlog::warn("the D-Bus API could not tell an alert: {}", error.what());
  }
}

// Builds the standard body "sa{sv}as": for Limited switched on, the interface name, one entry
// pairing "Limited" with a boolean variant of true, and an empty list. After the first failure the
// other steps are skipped and an empty message is returned, so a half-built one is not sent.
BusMessage CompanionBus::propertiesChanged(const std::vector<std::string>& names) {
  BusMessage signal = bus_.newSignal(kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
  sd_bus_message* m = signal.get();
  int result = sd_bus_message_append(m, "s", kInterface);
  if (result >= 0) result = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& name : names) {
    if (result >= 0) result = sd_bus_message_open_container(m, 'e', "sv");
    if (result >= 0) result = sd_bus_message_append(m, "s", name.c_str());
    if (result >= 0) result = sd_bus_message_open_container(m, 'v', signatureOf(name));
    if (result >= 0) result = appendProperty(m, state_, name);
    // Closes the variant, then the dictionary entry around it; containers must be closed in the
    // reverse of the order they were opened.
    if (result >= 0) result = sd_bus_message_close_container(m);
    if (result >= 0) result = sd_bus_message_close_container(m);
  }
  if (result >= 0) result = sd_bus_message_close_container(m);
  // The list of invalidated properties, with a count of 0, as each changed property above comes
  // with its value.
  if (result >= 0) result = sd_bus_message_append(m, "as", 0);
  return result < 0 ? BusMessage() : std::move(signal);
}

}  // namespace vantry
