// The per-piece path runs for every data piece of every watched flow: for an application
// the table already knows, it must not allocate. Global allocation is counted here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "filter/FilterFlows.hpp"

namespace {
// Relaxed ordering is enough because the counter guards no other data.
std::atomic<long> allocations{0};
}  // namespace

// malloc may return null for a size of zero, whereas operator new has to return a usable pointer
// or throw, so at least one byte is requested. The array form forwards here and is therefore
// counted once.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t alignment = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 40 bytes aligned to 32 become 64.
  if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Both malloc and aligned_alloc memory is released with free, so all the delete forms can share
// it. They must be replaced along with the new forms, or memory would go back to a different
// allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vantry {
namespace {

FlowID flowID(std::uint8_t n) {
  FlowID id{};
  id[3] = n;
  return id;
}

TEST(HotPathAllocationTest, PieceForAKnownApplicationDoesNotAllocate) {
  FilterFlows flows;
  FilterPolicy policy;
  policy.active = true;
  // These IDs are longer than the inline buffer of the usual std::string implementations, so an
  // accidental copy on the data path shows up as an allocation.
  policy.choices = {{"com.example.allowed.application", AppChoice::allow},
                    {"com.example.blocked.application", AppChoice::block}};
  policy.idsByPath = {{"/Applications/Some Long Application Name.app", "com.example.mapped"}};
  policy.frontAppID = "com.example.front.application";
  policy.burstBytes = 100'000;
  policy.slowBytesPerSecond = 1000;
  flows.setPolicy(policy, 0);

  auto open = [&](std::uint8_t n, const char* appID, std::optional<FlowIdentity> identity) {
    FlowFacts facts;
    facts.appID = appID;
    EXPECT_EQ(flows.newFlow(flowID(n), facts, identity, 0), NewFlowDecision::gate);
  };
  open(1, "com.example.metered.application", std::nullopt);
  open(2, "com.example.allowed.application", std::nullopt);
  open(3, "com.example.front.application", std::nullopt);
  // Flows 4 and 5 carry an identity with a path, one inside the mapped bundle and one outside any
  // bundle.
  open(4, "x", FlowIdentity{"/Applications/Some Long Application Name.app/Contents/MacOS/x",
                            std::nullopt});
  open(5, "y", FlowIdentity{"/opt/some/long/path/to/a/command/line/tool", "ignored"});
  open(6, "com.example.blocked.later", std::nullopt);
  // The first pieces make the buckets and, by putting them in debt, the time entries.
  for (std::uint8_t n : {1, 4, 5}) flows.data(flowID(n), 1'000'000, false, false, 0);

  // Read after the warm-up, so the allocations of setup are left out of the difference.
  long before = allocations.load();
  double now = 0;
  // The clock advances 0.1 s in total, well inside the thirty seconds for which the policy is
  // fresh.
  for (int round = 0; round < 100; ++round) {
    now += 0.001;
    for (std::uint8_t n : {1, 2, 3, 4, 5}) {
      auto verdict = flows.data(flowID(n), 16'384, false, false, now);
      ASSERT_TRUE(verdict);
      // The metered flows are in debt, but a piece that cannot be held passes.
      EXPECT_EQ(verdict->kind, PieceVerdict::Kind::pass);
    }
    flows.data(flowID(99), 16'384, true, false, now);  // unknown flow
  }
  // The counter covers the whole process, so a trace or a formatted message added inside the loop
  // would be counted as well.
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace vantry
