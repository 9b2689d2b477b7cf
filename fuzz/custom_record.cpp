// Feeds arbitrary text to the custom record's file reader. Whatever decodes must decode
// back unchanged from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enforcement/CustomActiveRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = vantry::CustomActiveRecord::decode(text);
  if (!entries) return 0;
  std::string encoded;
  try {
    encoded = vantry::CustomActiveRecord::encode(*entries);
  } catch (const std::exception&) {
    return 0;  // text that cannot be written out (for instance invalid UTF-8) is refused
  }
  const auto again = vantry::CustomActiveRecord::decode(encoded);
  if (!again || *again != *entries) std::abort();
  return 0;
}
