/*
 * Pins the rounding and the unit switches of the size and rate texts with tables of inputs on both
 * sides of each limit.
 */
#include "support/Format.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vantry {
namespace {

// The unit is chosen after rounding: 999,499,999 bytes round to 999 MB, while 999,500,000 round to
// 1000 and so move on to GB.
TEST(FormatTest, BytesRoundToMegabytesThenSwitchToGigabytes) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},
      {1, "<1 MB"},
      {999'999, "<1 MB"},
      {1'000'000, "1 MB"},
      {1'499'999, "1 MB"},
      {1'500'000, "2 MB"},
      {999'499'999, "999 MB"},
      {999'500'000, "1.0 GB"},  // the rounded megabyte count reaches 1000
      {2'500'000'000, "2.5 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073.7 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Format::bytes(c.bytes), c.text);
  }
}

// NaN compares false with everything, so a plain "rate < 1000" test would let it through to the
// text.
TEST(FormatTest, RatesBelowOneKilobytePerSecondAreHidden) {
  const struct {
    double rate;
    const char* text;
  } cases[] = {
      {999.9, ""},
      {-5, ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {1000, "1 KB/s"},
      {1499, "1 KB/s"},
      {1500, "2 KB/s"},
      {999'499, "999 KB/s"},
      {999'500, "1.0 MB/s"},
      {12'340'000, "12.3 MB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(Format::rate(c.rate), c.text);
  }
}

}  // namespace
}  // namespace vantry
