/*
 * Feeds made-up reply facts (final URL, HTTP status, announced length) to the transport policy and
 * compares the verdict with a chosen endpoint. The checks run in a fixed order, address, status,
 * then length, and the first one that fails supplies the error. No network is involved, because
 * the policy works on plain values.
 */
#include "dish/DishTransportPolicy.hpp"

#include <gtest/gtest.h>

#include "dish/Printers.hpp"

namespace vantry {
namespace {

TEST(DishTransportPolicyTest, ChecksAddressThenStatusThenAnnouncedLength) {
  const DishEndpoint dish = DishEndpoint::standard();
  const std::string good = "http://192.168.100.1:9201/SpaceX.API.Device.Device/Handle";
  const auto unexpected = DishError::transport("reply from unexpected address");
  struct Case {
    const char* name;
    std::optional<std::string> url;
    long status;
    std::int64_t length;
    // Empty means the reply is accepted.
    std::optional<DishError> rejection;
  };
  // A length of -1 stands for unknown and passes. The last two rows break more than one rule at
  // once, which pins the order: the wrong address with status 500 and 5,000,000 bytes must report
  // the address.
  const std::vector<Case> cases = {
      {"the dish, 200, unknown length", good, 200, -1, std::nullopt},
      {"exactly at the cap", good, 200, 1'048'576, std::nullopt},
      {"one byte over the cap", good, 200, 1'048'577, DishError::transport("reply too large")},
      {"a redirect", good, 302, 0, DishError::transport("HTTP 302")},
      {"a server error", good, 500, 10, DishError::transport("HTTP 500")},
      {"no URL", std::nullopt, 200, 10, unexpected},
      {"not a URL", "not a url", 200, 10, unexpected},
      {"another host", "http://192.168.100.2:9201/SpaceX.API.Device.Device/Handle", 200, 10, unexpected},
      {"a host name for the same address", "http://dish.local:9201/x", 200, 10, unexpected},
      {"another port", "http://192.168.100.1:9200/SpaceX.API.Device.Device/Handle", 200, 10, unexpected},
      {"no port", "http://192.168.100.1/SpaceX.API.Device.Device/Handle", 200, 10, unexpected},
      {"the address checked before the status", "http://10.0.0.1:9201/", 500, 5'000'000, unexpected},
      {"the status checked before the length", good, 404, 5'000'000, DishError::transport("HTTP 404")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DishTransportPolicy::rejection(c.url, c.status, c.length, dish), c.rejection);
    // The yes/no form must agree with the detailed form on every row.
    EXPECT_EQ(DishTransportPolicy::acceptsResponse(c.url, c.status, c.length, dish), !c.rejection);
  }
}

TEST(DishTransportPolicyTest, ComparesWithTheEndpointInForce) {
  const DishEndpoint local{"127.0.0.1", 18080};
  // The path "/x" is accepted, so host and port decide the match here, not the path.
  EXPECT_TRUE(DishTransportPolicy::acceptsResponse("http://127.0.0.1:18080/x", 200, -1, local));
  EXPECT_FALSE(DishTransportPolicy::acceptsResponse("http://192.168.100.1:9201/x", 200, -1, local));
  const DishEndpoint v6{"::1", 18080};
  // The endpoint holds "::1" without brackets while its URL has them, so the comparison has to
  // bridge the two spellings.
  EXPECT_TRUE(DishTransportPolicy::acceptsResponse(v6.handleURL(), 200, -1, v6));
}

TEST(DishTransportPolicyTest, CapIsOneMebibyte) {
  // The cap is inclusive: 1024 * 1024 = 1,048,576 bytes still passes.
  EXPECT_FALSE(DishTransportPolicy::exceedsCap(1'048'576));
  EXPECT_TRUE(DishTransportPolicy::exceedsCap(1'048'577));
}

}  // namespace
}  // namespace vantry
