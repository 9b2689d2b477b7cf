/*
 * Runs a table of texts through two readers, one for plain amounts and one for rates, and checks
 * the number or the refusal that each gives.
 */
#include "config/ByteQuantity.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(ByteQuantityTest, ReadsTheSettingsUnitsAndRefusesZeroAndTheRest) {
  // An absent figure means that reader refuses the text. KB counts 1,000 bytes and KiB 1,024, so
  // "10 KiB" is 10,240. "/s" or "ps" suits a rate only, while "20MB" reads as both. "0.0001KB" is
  // a tenth of a byte and is refused like zero.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> perSecond;
  } cases[] = {
      {"200KB/s", std::nullopt, 200'000},
      {"20MB", 20'000'000, 20'000'000},
      {"1.5 gb", 1'500'000'000, 1'500'000'000},
      {"512", 512, 512},
      {"64b/s", std::nullopt, 64},
      {"0", std::nullopt, std::nullopt},
      {"0.0001KB", std::nullopt, std::nullopt},
      {"fast", std::nullopt, std::nullopt},
      {"10 KiB", 10'240, 10'240},
      {"2MBps", std::nullopt, 2'000'000},
      {"0MB/s", std::nullopt, std::nullopt},
      {"-5MB", std::nullopt, std::nullopt},
      {"1.2.3MB", std::nullopt, std::nullopt},
      {"99999999999GB", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ByteQuantity::bytes(c.text), c.bytes);
    EXPECT_EQ(ByteQuantity::bytesPerSecond(c.text), c.perSecond);
  }
}

}  // namespace
}  // namespace vantry
