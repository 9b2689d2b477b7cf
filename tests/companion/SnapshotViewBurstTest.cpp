/*
 * Checks which burst a slowed row quotes in the snapshot's JSON: its own entry in ownBursts when
 * it has one, otherwise the context's burstBytes.
 */
#include "companion/SnapshotView.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(SnapshotViewTest, ASlowedApplicationIsToldTheBurstItHadItselfOrTheGlobalOne) {
  PipelineSnapshot snapshot;
  snapshot.enforcing = true;
  snapshot.reason = RestrictionReason::userMarked;
  for (const char* id : {"proc:own", "proc:global"}) {
    AppRow row;
    row.id = id;
    row.name = id;
    snapshot.rows.push_back(row);
  }
  ViewContext context;
  // Both rows stand in the filter's first list and only proc:own has an ownBursts entry, so their
  // status lines can differ only by the burst, in decimal megabytes: 20'000'000 reads as 20 MB.
  context.filter = FilterStatus{{"proc:global", "proc:own"}, {}};
  context.burstBytes = 50'000'000;
  context.ownBursts["proc:own"] = 20'000'000;

  const auto json = SnapshotView::json(snapshot, context);
  EXPECT_EQ(json["reason"], "userMarked");
  EXPECT_EQ(json["header"], "Limited: you marked this network");
  ASSERT_EQ(json["rows"].size(), 2u);
  for (const auto& row : json["rows"]) {
    SCOPED_TRACE(row.dump());
    const std::string expected = row["id"] == "proc:own" ? "Slowed: it used its first 20 MB."
                                                          : "Slowed: it used its first 50 MB.";
    EXPECT_EQ(row["statusLine"], expected);
  }
}

}  // namespace
}  // namespace vantry
