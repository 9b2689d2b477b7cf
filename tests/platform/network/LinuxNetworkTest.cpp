#include "platform/network/LinuxNetwork.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "NetworkManagerMock.hpp"
#include "PrivateBus.hpp"
#include "platform/network/NetworkWatcher.hpp"
#include "TestNamespace.hpp"
#include "support/Mutex.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::NetworkManagerMock;
using testing::PrivateBus;

constexpr auto kOuterLimit = 20s;

const std::string kRoutes = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                            "wlp2s0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\n";
const std::string kNetDev = "Inter-|   Receive\n face |bytes\n    lo: 1 2 3\n  wlp2s0: 4 5 6\nenp1s0: 7 8 9\n";

// The routing table and interface list of a machine whose default route leaves by `device`.
LinuxNetwork::FileReader filesWithDefaultRoute(std::string device) {
  return [device](const std::string& path) -> std::optional<std::string> {
    if (path == "/proc/net/route") {
      return "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n" + device +
             "\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\n";
    }
    if (path == "/proc/net/dev") return kNetDev;
    return std::nullopt;
  };
}

// A network known by its interface alone; without the kernel's word it is Ethernet.
NetworkIdentity onlyInterface(std::string name) {
  NetworkIdentity identity;
  identity.interfaceName = std::move(name);
  identity.deviceType = NetworkDeviceType::ethernet;
  return identity;
}

LinuxNetwork::BusOpener systemBus() {
  return [] { return BusConnection::tryOpen(BusKind::system); };
}

TEST(LinuxNetworkTest, DefaultRouteFromTheRoutingTables) {
  const std::string v4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string v6Default =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003     eth1\n";
  const std::string v6Unreachable =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200       lo\n";
  struct Case {
    std::string v4, v6;
    std::optional<std::string> expected;
  } cases[] = {
      {v4Header + "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", "", "wlan0"},
      {v4Header + "wlan0\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n", "", std::nullopt},
      {v4Header + "wlan0\t00000000\t0102A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n", "", std::nullopt},  // not up
      {v4Header, v6Default, "eth1"},
      {v4Header, v6Unreachable, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v4 + c.v6);
    EXPECT_EQ(defaultRouteInterface(c.v4, c.v6), c.expected);
  }
}

TEST(LinuxNetworkTest, MeteredValuesAreConstrainedOrExpensive) {
  struct Case {
    bool connected;
    std::uint32_t metered;
    NetworkCondition expected;
  } cases[] = {
      {true, 1, {true, true, false, {}}},   // yes: the user marked it
      {true, 3, {true, false, true, {}}},   // guess yes: a phone hotspot
      {true, 2, {true, false, false, {}}},  // no
      {true, 4, {true, false, false, {}}},  // guess no
      {true, 0, {true, false, false, {}}},  // unknown
      {false, 1, {false, false, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metered);
    EXPECT_EQ(conditionFromMetered(c.connected, c.metered), c.expected);
  }
}

// A plan may follow a kind of device, so the kind must come out right both from
// NetworkManager's connection type and, without it or for Ethernet over USB, from sysfs.
TEST(LinuxNetworkTest, DeviceTypeComesFromTheConnectionTypeAndTheKernel) {
  EXPECT_EQ(deviceTypeOfConnection("802-11-wireless"), NetworkDeviceType::wifi);
  EXPECT_EQ(deviceTypeOfConnection("gsm"), NetworkDeviceType::mobileBroadband);
  EXPECT_EQ(deviceTypeOfConnection("cdma"), NetworkDeviceType::mobileBroadband);
  EXPECT_EQ(deviceTypeOfConnection("bluetooth"), NetworkDeviceType::bluetooth);
  EXPECT_EQ(deviceTypeOfConnection("802-3-ethernet"), NetworkDeviceType::ethernet)
      << "USB is the kernel's word, not NetworkManager's";
  EXPECT_EQ(deviceTypeOfConnection("vpn"), std::nullopt);

  struct Case {
    const char* name;
    std::optional<NetworkDeviceType> known;
    const char* netUevent;
    const char* deviceUevent;
    NetworkDeviceType expected;
  } cases[] = {
      {"tethered phone", NetworkDeviceType::ethernet, "INTERFACE=usb0\n", "DEVTYPE=usb_interface\nDRIVER=rndis_host\n",
       NetworkDeviceType::usbEthernet},
      {"tethered phone without NetworkManager", std::nullopt, "INTERFACE=enx02\n", "DRIVER=cdc_ncm\nDEVTYPE=usb_interface",
       NetworkDeviceType::usbEthernet},
      {"desk cable", NetworkDeviceType::ethernet, "INTERFACE=eth0\n", "DRIVER=e1000e\n", NetworkDeviceType::ethernet},
      {"wlan without NetworkManager", std::nullopt, "DEVTYPE=wlan\nINTERFACE=wlan0\n", "", NetworkDeviceType::wifi},
      {"modem without NetworkManager", std::nullopt, "DEVTYPE=wwan\n", "DEVTYPE=usb_interface\n",
       NetworkDeviceType::mobileBroadband},
      {"NetworkManager's word goes first", NetworkDeviceType::bluetooth, "", "DEVTYPE=usb_interface\n",
       NetworkDeviceType::bluetooth},
      {"a longer DEVTYPE is not usb_interface", std::nullopt, "", "DEVTYPE=usb_interface_x\n", NetworkDeviceType::ethernet},
      {"nothing known", std::nullopt, "", "", NetworkDeviceType::ethernet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceTypeFromSysfs(c.known, c.netUevent, c.deviceUevent), c.expected);
  }
}

// A Wi-Fi device on the default route, joined to a phone's hotspot, another network in
// range, and an Ethernet device NetworkManager knows but the route does not use.
class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::privateBusMissing()) GTEST_SKIP() << *missing;
    python_ = testing::dbusmockPython();
    if (!python_) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_.emplace();
    nm_.emplace(*bus_, *python_);
    wifi_ = nm_->addWiFiDevice("wifi0", "wlp2s0");
    nm_->addEthernetDevice("wired0", "enp1s0");
    const auto phone = nm_->addAccessPoint(wifi_, "phone", "Phone:Hotspot");
    nm_->addAccessPoint(wifi_, "cafe", "Cafe");
    const auto connection = nm_->addWiFiConnection(wifi_, "phone", "Phone:Hotspot");
    active_ = nm_->activate(wifi_, connection, phone, "0");
    uuid_ = nm_->activeUUID(active_);
    nm_->addMetered(wifi_, 2);
  }

  NetworkIdentity phoneIdentity() const {
    return {.wifiName = "Phone:Hotspot", .connectionName = "Phone:Hotspot", .connectionUUID = uuid_,
            .interfaceName = "wlp2s0", .deviceType = NetworkDeviceType::wifi};
  }

  std::optional<std::string> python_;
  std::optional<PrivateBus> bus_;
  std::optional<NetworkManagerMock> nm_;
  std::string wifi_, active_, uuid_;
};

TEST_F(NetworkManagerTest, TheDefaultDevicesMeteredValueAndNamesMakeTheCondition) {
  LinuxNetwork network(filesWithDefaultRoute("wlp2s0"), systemBus());
  ASSERT_TRUE(network.networkManagerAnswers());
  ASSERT_FALSE(uuid_.empty());
  struct Case {
    std::uint32_t metered;
    bool constrained, expensive;
  } cases[] = {{2, false, false}, {1, true, false}, {3, false, true}, {4, false, false}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metered);
    nm_->setMetered(wifi_, c.metered);
    EXPECT_EQ(network.currentCondition(), (NetworkCondition{true, c.constrained, c.expensive, phoneIdentity()}));
  }
  EXPECT_EQ(network.currentWiFiName(), "Phone:Hotspot");
  std::vector<std::string> known{uuid_, "Cafe", "Phone:Hotspot", "enp1s0", "wlp2s0"};
  std::sort(known.begin(), known.end());
  EXPECT_EQ(network.knownNames(), known) << "saved connections, networks in range, links";

  // A link NetworkManager knows with no active connection, and one it does not manage.
  LinuxNetwork wired(filesWithDefaultRoute("enp1s0"), systemBus());
  EXPECT_EQ(wired.currentCondition(), (NetworkCondition{true, false, false, onlyInterface("enp1s0")}));
  EXPECT_EQ(wired.currentWiFiName(), std::nullopt);
  LinuxNetwork tunnel(filesWithDefaultRoute("tun0"), systemBus());
  EXPECT_EQ(tunnel.currentCondition(), (NetworkCondition{true, false, false, onlyInterface("tun0")}));
  // A tunnel over a metered connection: the manager's own metered value tells.
  nm_->addMetered(NetworkManagerMock::managerPath, 1);
  EXPECT_EQ(tunnel.currentCondition(), (NetworkCondition{true, true, false, onlyInterface("tun0")}));
}

TEST_F(NetworkManagerTest, WithoutNetworkManagerOrABusTheNetworkIsKnownByItsInterface) {
  nm_.reset();
  bus_->stopMocks();
  LinuxNetwork without(filesWithDefaultRoute("wlp2s0"), systemBus());
  LinuxNetwork noBus(filesWithDefaultRoute("wlp2s0"), [] { return std::optional<BusConnection>(); });
  for (LinuxNetwork* network : {&without, &noBus}) {
    EXPECT_FALSE(network->networkManagerAnswers());
    EXPECT_EQ(network->currentCondition(), (NetworkCondition{true, false, false, onlyInterface("wlp2s0")}));
    EXPECT_EQ(network->knownNames(), (std::vector<std::string>{"enp1s0", "wlp2s0"}));
  }
  EXPECT_FALSE(noBus.watchChanges([] {}).has_value());
  LinuxNetwork offline([](const std::string&) { return std::nullopt; }, systemBus());
  EXPECT_EQ(offline.currentCondition(), (NetworkCondition{false, false, false, {}}));
}

// The watcher's change callback, waited on as a loop posted to would wait.
class ChangeSignal {
 public:
  void operator()() {
    MutexLock lock(mutex_);
    changed_.notifyAll();
  }
  // Waits until `done` holds, checked after each change; false at the outer limit.
  template <typename Done>
  bool waitFor(Done done) {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kOuterLimit;
    while (!done()) {
      if (changed_.waitUntil(mutex_, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
};

TEST_F(NetworkManagerTest, WatcherSeesAMeteredChangeAtOnceAndNetworkManagerLeavingAndComingBack) {
  ChangeSignal signal;
  NetworkWatcher watcher(std::make_unique<LinuxNetwork>(filesWithDefaultRoute("wlp2s0"), systemBus()));
  watcher.onChange([&] { signal(); });
  EXPECT_EQ(watcher.condition(), (NetworkCondition{true, false, false, phoneIdentity()}));
  EXPECT_TRUE(watcher.networkManagerPresent());

  const auto changedAt = std::chrono::steady_clock::now();
  nm_->setMetered(wifi_, 1);
  ASSERT_TRUE(signal.waitFor([&] { return watcher.condition().constrained; }));
  const auto seenAfter = std::chrono::steady_clock::now() - changedAt;
  std::cout << "a metered change reached the watcher after "
            << std::chrono::duration_cast<std::chrono::microseconds>(seenAfter).count() << " us\n";
  EXPECT_EQ(watcher.takeChange(), (NetworkCondition{true, true, false, phoneIdentity()}));
  EXPECT_EQ(watcher.takeChange(), std::nullopt) << "taken once";

  // NetworkManager stops: the network is known by its interface alone. A reading under
  // way as it left may have seen it still answering; the signal of its leaving brings
  // another, so the watcher gets there after one more change.
  nm_.reset();
  bus_->stopMocks();
  const NetworkCondition alone{true, false, false, onlyInterface("wlp2s0")};
  ASSERT_TRUE(signal.waitFor([&] { return !watcher.networkManagerPresent() && watcher.condition() == alone; }));
  EXPECT_EQ(watcher.condition(), alone);

  // It starts again with the device guessed metered: seen without any other event.
  nm_.emplace(*bus_, *python_);
  const auto device = nm_->addWiFiDevice("wifi0", "wlp2s0");
  nm_->addMetered(device, 3);
  nm_->setMetered(device, 3);
  EXPECT_TRUE(signal.waitFor([&] { return watcher.condition().expensive; }));
  EXPECT_TRUE(watcher.networkManagerPresent());
}

// A system bus that restarts takes NetworkManager's signals with it; the watcher connects
// again and follows the NetworkManager that comes back.
TEST_F(NetworkManagerTest, WatcherFollowsNetworkManagerAgainAfterTheSystemBusRestarts) {
  ChangeSignal signal;
  NetworkWatcher watcher(std::make_unique<LinuxNetwork>(filesWithDefaultRoute("wlp2s0"), systemBus()));
  watcher.onChange([&] { signal(); });
  ASSERT_TRUE(watcher.networkManagerPresent());

  nm_.reset();
  bus_->restart();
  ASSERT_TRUE(signal.waitFor([&] { return !watcher.networkManagerPresent(); }));
  nm_.emplace(*bus_, *python_);
  const auto device = nm_->addWiFiDevice("wifi0", "wlp2s0");
  nm_->addMetered(device, 3);
  nm_->setMetered(device, 3);
  EXPECT_TRUE(signal.waitFor([&] { return watcher.condition().expensive; }));
  EXPECT_TRUE(watcher.networkManagerPresent());
}

// Without NetworkManager the route is all there is: a default route that appears is
// seen from the kernel's notice, with no reading on a timer. The watcher's thread is made
// inside a namespace of the test's own and reads that namespace's routing table.
TEST(NetworkWatcherTest, ADefaultRouteThatAppearsIsSeenFromTheKernelsNotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  testing::TestNamespace ns;
  const auto threadsOwn = [](const std::string& path) -> std::optional<std::string> {
    if (!path.starts_with("/proc/net/")) return std::nullopt;
    std::ifstream in("/proc/thread-self/net/" + path.substr(std::string("/proc/net/").size()));
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::unique_ptr<NetworkWatcher> watcher;
  // The watcher's thread takes the namespace of the thread that starts it.
  std::thread([&] {
    ns.enter();
    watcher = std::make_unique<NetworkWatcher>(
        std::make_unique<LinuxNetwork>(threadsOwn, [] { return std::optional<BusConnection>(); }));
  }).join();
  EXPECT_FALSE(watcher->condition().connected) << "only loopback in the namespace";
  EXPECT_FALSE(watcher->networkManagerPresent());
  ChangeSignal signal;
  watcher->onChange([&] { signal(); });

  testing::routeDefaultVia(ns, "vtd0");
  EXPECT_TRUE(signal.waitFor([&] { return watcher->condition().connected; }));
  EXPECT_EQ(watcher->condition(), (NetworkCondition{true, false, false, onlyInterface("vtd0")}));
  watcher.reset();
}

}  // namespace
}  // namespace vantry
