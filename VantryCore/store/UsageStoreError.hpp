// The one error the usage store raises: a SQLite result code and the connection's
// error text. A plain value; copy and throw from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vantry {

class UsageStoreError : public std::exception {
 public:
  UsageStoreError(std::string message, std::int32_t code);

  const std::string& message() const { return message_; }
  std::int32_t code() const { return code_; }
  // "UsageStore SQLite error <code>: <message>".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string message_;
  std::int32_t code_;
  std::string description_;
};

}  // namespace vantry
