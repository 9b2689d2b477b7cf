/*
 * Composes the text from the stored members, because the message parameter is already moved from.
 */
#include "store/UsageStoreError.hpp"

namespace vantry {

UsageStoreError::UsageStoreError(std::string message, std::int32_t code)
    : message_(std::move(message)),
      code_(code),
      description_("UsageStore SQLite error " + std::to_string(code_) + ": " + message_) {}

}  // namespace vantry
