/*
 * Pins down how AppKey values compare, hash and pass through JSON, then how OwnIdentity tells the
 * program's own ids from others. An AppKey's identity is its id, display name and system flag,
 * while the path is only carried along. The OwnIdentity cases pass the current id in as an
 * optional, so they don't depend on how the test binary is identified.
 */
#include "sampling/AppKey.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

#include "sampling/OwnIdentity.hpp"

namespace vantry {
namespace {

using nlohmann::json;

TEST(AppKeyTest, PathTakesNoPartInEqualityOrHashing) {
  AppKey a{"com.example.foo", "Foo", false, "/Applications/Foo.app"};
  AppKey b{"com.example.foo", "Foo", false, std::nullopt};
  EXPECT_EQ(a, b);
  // Equal keys must hash alike, or the set below could keep both.
  EXPECT_EQ(std::hash<AppKey>{}(a), std::hash<AppKey>{}(b));
  std::unordered_set<AppKey> set{a, b};
  EXPECT_EQ(set.size(), 1u);

  EXPECT_NE(a, (AppKey{"com.example.foo", "Foo 2", false, std::nullopt}));
  EXPECT_NE(a, (AppKey{"com.example.foo", "Foo", true, std::nullopt}));
  EXPECT_NE(a, (AppKey{"com.example.bar", "Foo", false, std::nullopt}));
}

TEST(AppKeyTest, JsonOmitsAnAbsentPathAndRoundTrips) {
  AppKey bare{"proc:mds", "mds", true, std::nullopt};
  EXPECT_EQ(bare.toJson(), json::parse(R"({"id": "proc:mds", "displayName": "mds", "isSystem": true})"));
  AppKey bundle{"com.example.foo", "Foo", false, "/Applications/Foo.app"};
  auto back = AppKey::fromJson(bundle.toJson());
  ASSERT_TRUE(back);
  // The path needs its own check, because the equality below would still hold if the path were
  // lost.
  EXPECT_EQ(back->path, bundle.path);
  EXPECT_EQ(*back, bundle);
  EXPECT_EQ(json(bundle).get<AppKey>().path, bundle.path);
}

TEST(AppKeyTest, ReadingNeedsIdNameAndSystemFlag) {
  struct Case {
    const char* text;
    bool readable;
    bool hasPath;
  } cases[] = {
      {R"({"id": "a", "displayName": "A", "isSystem": false})", true, false},
      {R"({"id": "a", "displayName": "A", "isSystem": false, "path": null})", true, false},
      {R"({"id": "a", "displayName": "A", "isSystem": false, "path": "/x"})", true, true},
      {R"({"id": "a", "displayName": "A"})", false, false},
      {R"({"id": 1, "displayName": "A", "isSystem": false})", false, false},
      {R"({"id": "a", "displayName": "A", "isSystem": "no"})", false, false},
      {R"(["a"])", false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    // A null path reads as an absent one, while a missing or wrongly typed required field makes
    // the whole key unreadable.
    auto key = AppKey::fromJson(json::parse(test.text));
    EXPECT_EQ(key.has_value(), test.readable);
    if (key) {
      EXPECT_EQ(key->path.has_value(), test.hasPath);
    }
  }
  // The library's get has no empty result to return, so here a missing field throws.
  EXPECT_THROW(json::parse("{}").get<AppKey>(), nlohmann::json::exception);
}

TEST(OwnIdentityTest, LegacyIdIsAlwaysOwn) {
  EXPECT_TRUE(OwnIdentity::isOwn("com.local.vantry", std::nullopt));
  // The legacy id counts even when the current id is a different one.
  EXPECT_TRUE(OwnIdentity::isOwn("com.local.vantry", "com.example.meter"));
  EXPECT_TRUE(OwnIdentity::isOwn("com.example.meter", "com.example.meter"));
  EXPECT_FALSE(OwnIdentity::isOwn("com.example.meter", std::nullopt));
  EXPECT_FALSE(OwnIdentity::isOwn("com.example.other", "com.example.meter"));
}

TEST(OwnIdentityTest, IdsListOwnThenLegacyWithoutRepeats) {
  using List = std::vector<std::string>;
  EXPECT_EQ(OwnIdentity::ids("com.example.meter"), (List{"com.example.meter", "com.local.vantry"}));
  EXPECT_EQ(OwnIdentity::ids(std::nullopt), (List{"com.local.vantry"}));
  // Current and legacy id coincide here, so one entry remains instead of two.
  EXPECT_EQ(OwnIdentity::ids("com.local.vantry"), (List{"com.local.vantry"}));
}

}  // namespace
}  // namespace vantry
