/*
 * Table-driven checks that an endpoint setting parses into a host and port, or into nothing when
 * its text could change the request URL.
 */
#include "dish/DishEndpoint.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(DishEndpointTest, DefaultsToTheBuildsAddressAndPort) {
  EXPECT_EQ(DishEndpoint::standard(), (DishEndpoint{"192.168.100.1", 9201}));
}

TEST(DishEndpointTest, ParsesHostAndPortSettingsAndRefusesAnythingThatReshapesTheURL) {
  struct Case {
    const char* text;
    std::optional<DishEndpoint> expected;
  };
  // Without a port the default 9201 is filled in. Brackets come off an IPv6 literal, and a bare
  // "::1" is taken whole as a host instead of being split at a colon. Ports must be plain digits
  // from 1 to 65535, so 0, 65536, "+80" and "80x" are refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:18080", DishEndpoint{"127.0.0.1", 18080}},
      {"192.168.100.1", DishEndpoint{"192.168.100.1", 9201}},
      {"dish.local:80", DishEndpoint{"dish.local", 80}},
      {"[::1]:9201", DishEndpoint{"::1", 9201}},
      {"[fe80::1]", DishEndpoint{"fe80::1", 9201}},
      {"::1", DishEndpoint{"::1", 9201}},
      {"", std::nullopt},
      {":9201", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:+80", std::nullopt},
      {"host:80x", std::nullopt},
      {"user@evil.example", std::nullopt},
      {"evil.example/x?", std::nullopt},
      {"host name", std::nullopt},
      {"host\n", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[host]:80", std::nullopt},
      {"[::1]:80/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DishEndpoint::parse(c.text), c.expected);
  }
}

}  // namespace
}  // namespace vantry
