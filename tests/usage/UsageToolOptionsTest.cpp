/*
 * Checks which command lines UsageToolOptions::parse takes. A good line yields the options
 * themselves and a refused one a std::string, so each test asks which alternative the returned
 * variant holds.
 */
#include "usage/UsageToolOptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vantry::usage {
namespace {

TEST(UsageToolOptions, AcceptsTheUsageStreamsCommandLine) {
  // A sample count of 0 is valid and kept as it stands, whereas an interval of 0 is among the
  // refused lines below.
  auto parsed = UsageToolOptions::parse(
      {"-P", "-L", "0", "-s", "2", "-d", "-x", "-J", "bytes_in,bytes_out"});
  ASSERT_TRUE(std::holds_alternative<UsageToolOptions>(parsed));
  EXPECT_EQ(std::get<UsageToolOptions>(parsed).intervalSeconds, 2);
  EXPECT_EQ(std::get<UsageToolOptions>(parsed).samples, 0);

  auto limited = UsageToolOptions::parse({"-L", "3", "-s", "1"});
  ASSERT_TRUE(std::holds_alternative<UsageToolOptions>(limited));
  EXPECT_EQ(std::get<UsageToolOptions>(limited).samples, 3);
}

TEST(UsageToolOptions, RefusesWhatItCannotPrint) {
  const std::vector<std::vector<std::string>> refused = {
      {"-J", "bytes_in"},
      {"-J", "bytes_out,bytes_in"},
      {"-s", "0"},
      {"-s", "two"},
      {"-L", "-1"},
      {"-t", "wifi"},
      {"extra"},
  };
  for (const auto& arguments : refused) {
    // Puts the argument list into the failure output, since one expectation serves all the cases.
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_TRUE(std::holds_alternative<std::string>(UsageToolOptions::parse(arguments)));
  }
}

}  // namespace
}  // namespace vantry::usage
