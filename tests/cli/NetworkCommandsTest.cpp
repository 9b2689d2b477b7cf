// The network commands against a real configuration file: what `network list` says of a
// network nothing names, and the warning for a mark no network here could ever match.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/NetworkCommands.hpp"
#include "NetworkManagerMock.hpp"
#include "PrivateBus.hpp"
#include "TempFolder.hpp"
#include "VantryProgram.hpp"

namespace vantry {
namespace {

// Checks the network commands at two levels. Most cases call listNetworks and markNetwork
// directly, with the current condition or the known names passed in and the output caught in
// string streams, so no network service is involved. A mark is saved under the temporary folder
// that paths_ resolves to, which is how a later listing in the same test sees it. The last case
// runs the whole program, which has to gather the known names itself over D-Bus.
class NetworkCommandsTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Initialised from folder_, so it must stay declared after it: members are constructed in
  // declaration order.
  Paths paths_ = Paths::resolve({{"VANTRY_HOME", folder_.path().string()}});
};

TEST_F(NetworkCommandsTest, ANetworkNothingNamesIsListedByItsInterfaceWithHowToMarkIt) {
  NetworkCondition unnamed{true, false, false, {}};
  unnamed.identity.interfaceName = "eth0";
  std::ostringstream out, err;
  ASSERT_EQ(listNetworks(paths_, unnamed, out, err), 0);
  EXPECT_EQ(out.str(),
            "Current network: interface eth0\n"
            "No network manager names it: mark it by its interface, vantry network limit eth0\n"
            "No marked networks.\n");

  std::ostringstream markOut, markErr;
  // The last list holds the names known on this machine. eth0 is in it, so the error stream stays
  // empty.
  ASSERT_EQ(markNetwork(paths_, "eth0", NetworkMark::limited, {"eth0"}, markOut, markErr), 0);
  EXPECT_EQ(markErr.str(), "") << "a known name is marked without a word";
  std::ostringstream listed, ignored;
  // The same condition is passed as before, so the differences in the text come from the saved
  // mark alone.
  listNetworks(paths_, unnamed, listed, ignored);
  EXPECT_EQ(listed.str(),
            "Current network: interface eth0  (always limited)\n"
            "No network manager names it: mark it by its interface, vantry network limit eth0\n"
            "eth0  always limited  current\n");
}

TEST_F(NetworkCommandsTest, MarkingANameNoNetworkHereAnswersToWarnsListsTheKnownOnesAndStillMarks) {
  struct Case {
    const char* name;
    std::vector<std::string> known;
    // The exact text expected on the error stream; empty when the name is among the known ones.
    std::string warning;
  } cases[] = {
      {"My Phone", {"Home", "eth0"},
       "vantry: warning: no network called \"My Phone\" is known here; it is marked all the same and takes "
       "effect once a network by that name is detected. Known names: Home, eth0\n"},
      {"Cafe", {},
       "vantry: warning: no network called \"Cafe\" is known here; it is marked all the same and takes effect "
       "once a network by that name is detected. No network is known here.\n"},
      {"Home", {"Home", "eth0"}, ""},
  };
  // The cases share one configuration, so marks pile up from one to the next. That does no harm,
  // as each call's output speaks of its own name only. The status is 0 in every case, since an
  // unknown name earns a warning and not a refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    EXPECT_EQ(markNetwork(paths_, c.name, NetworkMark::limited, c.known, out, err), 0);
    EXPECT_EQ(err.str(), c.warning);
    EXPECT_EQ(out.str(), std::string(c.name) + ": always limited\n");
  }
}

// The command asks NetworkManager (a stand-in on a private bus) what this machine knows.
class NetworkCommandTest : public testing::VantryHome {};

TEST_F(NetworkCommandTest, NetworkLimitWarnsOfANameNetworkManagerDoesNotKnow) {
  if (auto missing = testing::privateBusMissing()) GTEST_SKIP() << *missing;
  const auto python = testing::dbusmockPython();
  if (!python) GTEST_SKIP() << "python3-dbusmock is not installed";
  testing::PrivateBus bus;
  // Built on the bus, so it is declared after it and destroyed before it.
  testing::NetworkManagerMock nm(bus, *python);
  nm.addSavedConnection("Home Wi-Fi", "5e0c-1");
  const auto unknown = vantry({"network", "limit", "My Phone"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_NE(unknown.err.find("no network called \"My Phone\" is known here"), std::string::npos) << unknown.err;
  // Both strings given to addSavedConnection count as known names, so either would be accepted
  // without a warning.
  EXPECT_NE(unknown.err.find("Known names: 5e0c-1, Home Wi-Fi"), std::string::npos) << unknown.err;
  const auto known = vantry({"network", "limit", "Home Wi-Fi"});
  EXPECT_EQ(known.status, 0);
  EXPECT_EQ(known.err, "");
  // Confirms that the name was marked in spite of the warning.
  EXPECT_NE(vantry({"network", "list"}).out.find("My Phone  always limited"), std::string::npos);
}

}  // namespace
}  // namespace vantry
