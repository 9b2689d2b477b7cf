// Reverse lookups for unnamed destinations: answers come back as names, and what is no
// address gives none. Uses the machine's
// own hosts file for 127.0.0.1, so no query leaves it.
#include "usage/ReverseNames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantry::usage {
namespace {

TEST(ReverseNames, HandsBackTheNameOfAnAddressAndNoneForOtherText) {
  ReverseNames reverse;
  reverse.ask("not an address");
  reverse.ask("127.0.0.1");
  reverse.ask("127.0.0.1");
  std::vector<NamedAddress> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // an outer limit
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    auto more = reverse.take();
    found.insert(found.end(), more.begin(), more.end());
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "127.0.0.1");
  EXPECT_EQ(found[0].name, "localhost");
}

}  // namespace
}  // namespace vantry::usage
