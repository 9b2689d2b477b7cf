// Failures of the dish reader, and the cancellation of a read in flight. Raised by the
// dish client's reads and transports; plain values otherwise, usable from any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vantry {

// Equal when case and text are equal. what() is the plain description the plan tracker
// keeps: the case name, and for missingField and transport the text quoted in
// parentheses, as in missingField("id") or transport("HTTP 302").
class DishError : public std::runtime_error {
 public:
  enum class Kind { missingField, transport, badFrame, noMessage, badHistory, disabled };

  // What was missing: "status", "history", "id", "current".
  static DishError missingField(std::string what);
  // What went wrong in the HTTP exchange ("HTTP 500", "reply too large", ...).
  static DishError transport(std::string what);
  static DishError badFrame();
  static DishError noMessage();
  static DishError badHistory();
  static DishError disabled();

  Kind kind() const { return kind_; }
  // The payload of missingField and transport; empty for the other cases.
  const std::string& text() const { return text_; }
  std::string description() const { return what(); }

  friend bool operator==(const DishError& a, const DishError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  DishError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

// A read abandoned because its transport was cancelled (see CurlDishTransport::cancel).
class DishCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace vantry
