/*
 * Checks the rules that turn an executable's path into an application ID and those that tell a
 * local address from a remote one. A path is first reduced to its root, which is the enclosing
 * application bundle or else the path itself, and the ID is then chosen from overrides, the bundle
 * ID and the root. Addresses are judged as text or as raw bytes. The tests are mostly tables whose
 * rows sit on either side of a rule's edge.
 */
#include "filter/FlowIdentity.hpp"

#include <gtest/gtest.h>

#include <array>

#include "filter/FlowRoot.hpp"
#include "filter/LocalAddress.hpp"

namespace vantry {
namespace {

// System locations go by case-sensitive path prefixes with exceptions: /usr/local and the data
// volume under /System/Volumes are not system, while the Preboot cryptexes are. "/usr" with
// nothing after it does not match.
TEST(FlowRootTest, LocationRules) {
  struct Case {
    const char* path;
    // The four answers are independent. Safari in /Applications is an Apple application outside
    // the system locations, Mail is both, and the WebKit networking name counts under /System but
    // not in a user's folder.
    bool system, appleApp, webKit, extension;
  } cases[] = {
      {"/usr/local/bin/tool", false, false, false, false},
      {"/usr/bin/curl", true, false, false, false},
      {"/Library/Apple/System/x", true, false, false, false},
      {"/System/Volumes/Data/Applications/X.app/Contents/MacOS/X", false, false, false, false},
      {"/System/Library/CoreServices/x", true, false, false, false},
      {"/bin/sh", true, false, false, false},
      {"/sbin/ping", true, false, false, false},
      {"/system/lowercase", false, false, false, false},
      {"/usr", false, false, false, false},
      {"/Applications/Safari.app/Contents/MacOS/Safari", false, true, false, false},
      {"/System/Applications/Mail.app/Contents/MacOS/Mail", true, true, false, false},
      {"/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app/x", true, true,
       false, false},
      {"/System/Library/Frameworks/WebKit.framework/Versions/A/XPCServices/"
       "com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking",
       true, false, true, false},
      {"/Users/me/com.apple.WebKit.Networking.xpc/x", false, false, false, false},
      {"/Library/SystemExtensions/ABC/x.systemextension/x", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FlowRoot::isSystemLocation(c.path), c.system);
    EXPECT_EQ(FlowRoot::isAppleApp(c.path), c.appleApp);
    EXPECT_EQ(FlowRoot::isWebKitNetworking(c.path), c.webKit);
    EXPECT_EQ(FlowRoot::isNetworkExtension(c.path), c.extension);
  }
}

// An override for the root path wins, then a non-empty bundle ID if the path lies in a bundle,
// then the bundle path. Outside a bundle the ID is "proc:" plus the last path component, so
// "/opt/tool/" gives "proc:tool" and a bundle ID is ignored. With nested bundles the outermost one
// is the root, and repeated slashes are collapsed.
TEST(FlowRootTest, AppIDFromPathOverridesAndBundleID) {
  const AppIDsByPath overrides = {{"/opt/tools/worker", "tools"},
                                  {"/Applications/Mapped.app", "mapped"}};
  const AppIDsByPath none;
  struct Case {
    const char* path;
    // A reference, so the two maps above must outlive the table.
    const AppIDsByPath& ids;
    std::optional<std::string> bundleID;
    const char* bundle;  // expected appBundlePath, "" for absent
    const char* appID;
  } cases[] = {
      {"/opt/tools/worker", none, std::nullopt, "", "proc:worker"},
      {"/opt/tools/worker", overrides, std::nullopt, "", "tools"},
      {"/opt/tools/worker", overrides, "ignored.without.bundle", "", "tools"},
      {"/Applications/X.app/Contents/MacOS/X", none, std::nullopt, "/Applications/X.app",
       "/Applications/X.app"},
      {"/Applications/X.app/Contents/MacOS/X", none, "", "/Applications/X.app",
       "/Applications/X.app"},
      {"/Applications/X.app/Contents/MacOS/X", none, "com.example.x", "/Applications/X.app",
       "com.example.x"},
      {"/Applications/Mapped.app/Contents/MacOS/M", overrides, "com.example.m",
       "/Applications/Mapped.app", "mapped"},
      {"/Applications/Outer.app/Contents/Frameworks/Inner.app/Contents/MacOS/Inner", none,
       std::nullopt, "/Applications/Outer.app", "/Applications/Outer.app"},
      {"//Applications//Y.app//Contents/MacOS/Y", none, std::nullopt, "/Applications/Y.app",
       "/Applications/Y.app"},
      {"/Users/me/Notes.application/run", none, std::nullopt, "", "proc:run"},
      {"/Users/me/.app/run", none, std::nullopt, "/Users/me/.app", "/Users/me/.app"},
      {"/opt/tool/", none, std::nullopt, "", "proc:tool"},
      {"", none, std::nullopt, "", "proc:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto bundle = FlowRoot::appBundlePath(c.path);
    EXPECT_EQ(bundle.value_or(""), c.bundle);
    // The root falls back to the path unchanged when there is no bundle.
    EXPECT_EQ(FlowRoot::root(c.path), bundle.value_or(c.path));
    EXPECT_EQ(FlowRoot::appID(c.path, c.ids, c.bundleID), c.appID);
    // FlowIdentity must agree with the free-standing rule for the same inputs. The extra
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ((FlowIdentity{c.path, c.bundleID}.appID(c.ids)), c.appID);
  }
}

// The private 172 block runs from 172.16 to 172.31, so 172.15 and 172.32 fall outside. Multicast
// ends at 239, and link-local IPv6 ends at febf, leaving fec0 out. A zone suffix such as %en0 is
// accepted after an address, an IPv4-mapped address is judged by the IPv4 part, and text that is
// not a complete address is not local.
TEST(LocalAddressTest, AddressTexts) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"192.168.1.20", true},    {"10.0.0.1", true},        {"172.31.255.255", true},
      {"172.16.0.1", true},      {"169.254.3.4", true},     {"239.255.255.250", true},
      {"224.0.0.251", true},     {"255.255.255.255", true}, {"127.0.0.1", true},
      {"::1", true},             {"fe80::1%en0", true},     {"febf::1", true},
      {"fd00::5", true},         {"fc00::1", true},         {"ff02::fb", true},
      {"::ffff:192.168.0.1", true},
      {"172.32.0.1", false},     {"172.15.0.1", false},     {"100.64.0.1", false},
      {"8.8.8.8", false},        {"0.0.0.0", false},        {"240.0.0.1", false},
      {"::", false},             {"2001:db8::1", false},    {"fec0::1", false},
      {"::ffff:8.8.8.8", false}, {"::2", false},            {"localhost", false},
      {"%en0", false},           {"", false},               {"192.168.1", false},
      {"192.168.1.20 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(LocalAddress::isLocal(c.address), c.local);
  }
  // The explicit length of 10 keeps the embedded zero byte and the "x" in the view. A parser that
  // stopped at the zero would read a valid 10.0.0.1.
  EXPECT_FALSE(LocalAddress::isLocal(std::string_view("10.0.0.1\0x", 10)));
}

TEST(LocalAddressTest, ByteRulesNeedExactLengths) {
  const std::array<std::uint8_t, 4> private4{10, 1, 2, 3};
  const std::array<std::uint8_t, 3> short4{10, 1, 2};
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  // Two 0xFF bytes after ten zeros mark an IPv4-mapped address; the last four bytes are then
  // 192.168.0.0.
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192;
  mapped[13] = 168;
  EXPECT_TRUE(LocalAddress::isLocalIPv4(private4));
  EXPECT_FALSE(LocalAddress::isLocalIPv4(short4));
  EXPECT_FALSE(LocalAddress::isLocalIPv6(private4));
  EXPECT_TRUE(LocalAddress::isLocalIPv6(loopback6));
  // Sixteen bytes are refused by the IPv4 rule for their length alone, just as four bytes are by
  // the IPv6 rule.
  EXPECT_FALSE(LocalAddress::isLocalIPv4(loopback6));
  EXPECT_TRUE(LocalAddress::isLocalIPv6(mapped));
}

}  // namespace
}  // namespace vantry
