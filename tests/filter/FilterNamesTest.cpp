/*
 * Pins the names and version rules in FilterNames: the fixed identifiers and code requirements,
 * the version read from a property list, and the socket path built from that version. The version
 * becomes part of the service and socket names, so two sides agree on a name only if they derive
 * the same version text.
 */
#include "filter/FilterNames.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantry {
namespace {

std::string plist(const std::string& entries) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<plist version="1.0"><dict>)" + entries + "</dict></plist>";
}

// The text before the first dot of the service name is the same one both requirements demand as
// the certificate's subject.OU, so these strings have to change together.
TEST(FilterNamesTest, FixedNames) {
  EXPECT_EQ(FilterNames::extensionID, "com.harrowfen.vantry.filter");
  EXPECT_EQ(FilterNames::machService("7"), "XK4TQ7LMZ2.com.harrowfen.vantry.filter.7");
  EXPECT_EQ(FilterNames::appRequirement,
            "identifier \"com.harrowfen.vantry\" and anchor apple generic and certificate "
            "leaf[subject.OU] = \"XK4TQ7LMZ2\"");
  EXPECT_EQ(FilterNames::extensionRequirement,
            "identifier \"com.harrowfen.vantry.filter\" and anchor apple generic and "
            "certificate leaf[subject.OU] = \"XK4TQ7LMZ2\"");
}

// The order is VantryFilterVersion, then CFBundleVersion, then "1". A value that is not a string
// counts as absent, and unreadable input yields "1" instead of an error.
TEST(FilterNamesTest, OwnVersionPrefersTheFilterVersionText) {
  struct Case {
    const char* name;
    std::string info;
    const char* version;
  } cases[] = {
      {"filter version", plist("<key>VantryFilterVersion</key><string>7</string>"
                               "<key>CFBundleVersion</key><string>3</string>"),
       "7"},
      {"bundle version only", plist("<key>CFBundleVersion</key><string>3</string>"), "3"},
      {"filter version not a text", plist("<key>VantryFilterVersion</key><integer>7</integer>"
                                          "<key>CFBundleVersion</key><string>3</string>"),
       "3"},
      {"neither", plist("<key>Other</key><string>9</string>"), "1"},
      {"no dictionary", "<plist version=\"1.0\"><array/></plist>", "1"},
      {"unreadable", "garbage", "1"},
      {"empty", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FilterNames::ownVersion(c.info), c.version);
  }
}

TEST(FilterNamesTest, OwnVersionBesideTheExecutable) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal pointer.
  char name[] = "/tmp/vantry-names-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(name);
  EXPECT_EQ(FilterNames::ownVersionBeside(folder / "VantryFilter"), "1");
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the next line reads it.
  std::ofstream(folder / "Info.plist") << plist("<key>VantryFilterVersion</key><string>12</string>");
  EXPECT_EQ(FilterNames::ownVersionBeside(folder / "VantryFilter"), "12");
  EXPECT_EQ(FilterNames::socketPath("/run/vantry", "12"),
            "/run/vantry/XK4TQ7LMZ2.com.harrowfen.vantry.filter.12");
  std::filesystem::remove_all(folder);
}

// A slash becomes %2F, so no version can add a folder level. The percent sign is escaped too (100%
// gives 100%25), which keeps a version containing a literal %2F apart from one containing a slash.
TEST(FilterNamesTest, AnyVersionNamesOneSocketInsideTheFolder) {
  struct Case {
    std::string version;
    const char* name;
  } cases[] = {
      {"12", "XK4TQ7LMZ2.com.harrowfen.vantry.filter.12"},
      {"../../etc/passwd", "XK4TQ7LMZ2.com.harrowfen.vantry.filter...%2F..%2Fetc%2Fpasswd"},
      {"100%", "XK4TQ7LMZ2.com.harrowfen.vantry.filter.100%25"},
      {std::string("1\0x", 3), "XK4TQ7LMZ2.com.harrowfen.vantry.filter.1%00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = FilterNames::socketPath("/run/vantry", c.version);
    EXPECT_EQ(path.parent_path(), "/run/vantry");
    EXPECT_EQ(path.filename(), c.name);
  }
}

// Versions are compared as text, not as numbers, so "3" and "3.0" differ.
TEST(FilterNamesTest, LaunchRefreshReplacesOnlyAnotherVersion) {
  EXPECT_FALSE(launchRefreshReplaces("3", "3"));
  EXPECT_TRUE(launchRefreshReplaces("3", "4"));
  EXPECT_TRUE(launchRefreshReplaces("3", "3.0"));
}

}  // namespace
}  // namespace vantry
