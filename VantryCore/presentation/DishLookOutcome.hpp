// What looking for a dish on the current network came to, and the rule that decides it.
// A small tagged value and a pure function; use from any thread.
#pragma once

#include <optional>
#include <string>

#include "restriction/NetworkCondition.hpp"

namespace vantry::Presentation {

struct DishLookOutcome {
  enum class Kind {
    found,       // dishID: a dish answered
    notLooked,   // the user has not looked yet
    cannotLook,  // this network cannot have a dish (not connected, or expensive)
    noneFound,   // looked on a suitable network, nothing answered
  };

  Kind kind = Kind::notLooked;
  std::string dishID;  // only for found

  static DishLookOutcome found(std::string dishID) { return {Kind::found, std::move(dishID)}; }
  static DishLookOutcome notLooked() { return {Kind::notLooked, {}}; }
  static DishLookOutcome cannotLook() { return {Kind::cannotLook, {}}; }
  static DishLookOutcome noneFound() { return {Kind::noneFound, {}}; }

  friend bool operator==(const DishLookOutcome&, const DishLookOutcome&) = default;
};

// found with a visible dish; else notLooked before looking; else noneFound when the
// condition is unknown or connected and not expensive; else cannotLook.
DishLookOutcome dishLookOutcome(bool looked, const std::optional<NetworkCondition>& condition,
                                const std::optional<std::string>& visibleDishID);

}  // namespace vantry::Presentation
