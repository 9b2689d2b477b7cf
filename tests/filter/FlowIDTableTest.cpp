/*
 * Checks the flow table against std::map by applying the same operations to both and comparing the
 * contents. The random tests use fixed seeds, so a failure can be repeated. Keys come from a
 * deliberately small space, which makes overwrites, erasures of present keys and erasures of
 * absent keys all frequent.
 */
#include "filter/FlowIDTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vantry {
namespace {

// Keys drawn from a small space so that probe runs collide, wrap around the table end
// and get broken up by erasures; the all-zero key is among them.
FlowID smallKey(std::uint32_t n) {
  FlowID id{};
  id[0] = static_cast<std::uint8_t>(n);
  // The second byte keeps numbers above 255 distinct: 300 gives 44 in byte 0 and 1 in byte 9.
  id[9] = static_cast<std::uint8_t>(n >> 8);
  return id;
}

// Lookups prove that no entry of the model is missing or stale. The walk then counts its visits,
// so an entry skipped or visited twice shows up, and model.at throws on a key the model does not
// have.
void expectSame(const FlowIDTable<int>& table, const std::map<FlowID, int>& model) {
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [key, value] : model) {
    const int* found = table.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, value);
  }
  std::size_t visited = 0;
  table.forEach([&](const FlowID& key, int value) {
    ++visited;
    EXPECT_EQ(model.at(key), value);
  });
  EXPECT_EQ(visited, model.size());
}

TEST(FlowIDTableTest, BehavesLikeAMapUnderRandomInsertsAndErasures) {
  FlowIDTable<int> table;
  std::map<FlowID, int> model;
  std::mt19937 random(42);
  for (int step = 0; step < 20'000; ++step) {
    FlowID key = smallKey(random() % 600);
    // Two draws in three insert and one erases, so the table stays well filled while entries keep
    // disappearing from its probe runs.
    switch (random() % 3) {
      case 0:
      case 1:
        table.insertOrAssign(key, step);
        model[key] = step;
        break;
      case 2:
        EXPECT_EQ(table.erase(key), model.erase(key) == 1);
        break;
    }
    EXPECT_EQ(table.contains(key), model.contains(key));
    // The full comparison walks both containers, so it runs every thousand steps; the single key
    // is checked on each step.
    if (step % 1000 == 0) expectSame(table, model);
  }
  expectSame(table, model);
}

TEST(FlowIDTableTest, EraseIfRemovesExactlyTheMatchingEntries) {
  for (int seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    FlowIDTable<int> table;
    std::map<FlowID, int> model;
    std::mt19937 random(seed);
    for (int i = 0; i < 400; ++i) {
      FlowID key = smallKey(random() % 1000);
      int value = static_cast<int>(random() % 10);
      table.insertOrAssign(key, value);
      model[key] = value;
    }
    // Values run from 0 to 9, so about six entries in ten go in a single pass.
    table.eraseIf([](const FlowID&, int value) { return value < 6; });
    std::erase_if(model, [](const auto& entry) { return entry.second < 6; });
    expectSame(table, model);
  }
}

TEST(FlowIDTableTest, ZeroKeyIsAnOrdinaryKey) {
  FlowIDTable<int> table;
  EXPECT_FALSE(table.contains(FlowID{}));
  table.insertOrAssign(FlowID{}, 7);
  table.insertOrAssign(smallKey(1), 8);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(*table.find(FlowID{}), 7);
  EXPECT_TRUE(table.erase(FlowID{}));
  // Erasing the same key again reports that nothing was there.
  EXPECT_FALSE(table.erase(FlowID{}));
  EXPECT_EQ(table.size(), 1u);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(smallKey(1)), nullptr);
}

}  // namespace
}  // namespace vantry
