// The metrics endpoint on an address the user names: real listeners on loopback
// addresses other than 127.0.0.1, a real certificate made with openssl, real clients.
#include "dashboard/MetricsEndpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "TempFolder.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// Longer than the 16 characters a token needs, so tests that expect another refusal do not trip
// over its length.
constexpr const char* kToken = "household-token-0123456789";
// The metric's name starts with \"vantry_\", the text that refused answers are searched for.
constexpr const char* kMetrics = "vantry_limits_on 0\n";

// The mode is set explicitly because the usual umask would leave a new file readable by others,
// and a token file like that is refused. The stream is a temporary, so the text is written and the
// file closed before the mode changes.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A port on `host` that was free a moment ago.
int freePort(const char* host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the system choose one; getsockname then writes the
  // chosen port into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &address.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Tells whether something listens there by making a TCP connection and closing it at once; no
// request is sent.
bool accepts(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A token file, and a self-signed certificate for 127.0.0.2 with its key.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line end is not part of the token: clients send the token without it and are let in.
    writeFile(token(), std::string(kToken) + "\n");
    // The address stands in subjectAltName because a client that verifies the server compares it
    // with the address it connected to. -nodes leaves the key without a passphrase, so it can be
    // loaded unattended.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=vantry-metrics -addext subjectAltName=IP:127.0.0.2 -keyout " +
                                key().string() + " -out " + certificate().string() + " 2>/dev/null";
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on without its
    // certificate.
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
  }

  fs::path token() const { return folder_.path() / "token"; }
  fs::path certificate() const { return folder_.path() / "cert.pem"; }
  fs::path key() const { return folder_.path() / "key.pem"; }

  MetricsEndpointSettings tlsOn(const std::string& address) const {
    return {address, token().string(), certificate().string(), key().string()};
  }

  TempFolder folder_;
};

TEST(MetricsAddressTest, OnlyAnAddressWithAPortReads) {
  struct Case {
    const char* text;
    bool reads;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.2:9464", true, true}, {"0.0.0.0:9464", true, false}, {"192.168.1.20:0", true, false},
      {"[::1]:9464", true, true},     {"[fe80::1]:80", true, false}, {"localhost:9464", false, false},
      {"127.0.0.2", false, false},    {"127.0.0.2:", false, false},  {"127.0.0.2:70000", false, false},
      {"[::1]9464", false, false},    {"127.0.0.2:94x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parseMetricsAddress(c.text);
    ASSERT_EQ(address.has_value(), c.reads);
    // For a text that does not read, the loopback column means nothing and is not compared.
    if (address) {
      EXPECT_EQ(address->loopback, c.loopback);
    }
  }
}

TEST_F(MetricsEndpointTest, ServesMetricsOverTlsToTheTokenAlone) {
  // Asks for port 0; the URL has to show the port really in use, not the 0 from the settings.
  MetricsEndpoint endpoint(tlsOn("127.0.0.2:0"), [] { return std::string(kMetrics); });
  ASSERT_TRUE(endpoint.tls());
  EXPECT_EQ(endpoint.url(), "https://127.0.0.2:" + std::to_string(endpoint.port()) + "/metrics");
  httplib::SSLClient client("127.0.0.2", endpoint.port());
  // The certificate is self-signed, so it serves as its own authority here. Verification stays on,
  // and a wrong certificate would fail the requests.
  client.set_ca_cert_path(certificate().c_str());
  client.enable_server_certificate_verification(true);

  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> authorization;
    int status;
  };
  // The other token has the same length and differs only in its last character, and the longer one
  // starts with the right token, so neither a partial nor a prefix match may pass. The right token
  // on another path gives 404.
  const Case cases[] = {
      {"the token", "/metrics", std::string("Bearer ") + kToken, 200},
      {"no token", "/metrics", std::nullopt, 401},
      {"another token", "/metrics", "Bearer household-token-0123456780", 401},
      {"the token as a prefix", "/metrics", std::string("Bearer ") + kToken + "x", 401},
      {"the token in another scheme", "/metrics", std::string("Basic ") + kToken, 401},
      {"another path", "/api/live", std::string("Bearer ") + kToken, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // Without a value the header is left out altogether, which is not the same as sending it
    // empty.
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    const auto answer = client.Get(c.path, headers);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, kMetrics);
    } else {
      // A refusal must not carry any metric in its body.
      EXPECT_EQ(answer->body.find("vantry_"), std::string::npos);
    }
  }
  // Without TLS the listener says nothing useful.
  httplib::Client plain("127.0.0.2", endpoint.port());
  const auto answer = plain.Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
  // A plain request to a TLS port may end without any HTTP answer or with an error status; both
  // are accepted, only 200 is not.
  EXPECT_TRUE(!answer || answer->status != 200);
}

TEST_F(MetricsEndpointTest, ALoopbackAddressMayGoWithoutTlsButNeverWithoutAToken) {
  MetricsEndpointSettings plain{"127.0.0.3:0", token().string(), std::nullopt, std::nullopt};
  MetricsEndpoint endpoint(plain, [] { return std::string(kMetrics); });
  EXPECT_FALSE(endpoint.tls());
  httplib::Client client("127.0.0.3", endpoint.port());
  const auto answer = client.Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The same client without the header: the token is asked for on loopback too.
  const auto refused = client.Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(MetricsEndpointTest, IsRefusedWithItsReasonAndListensOnNothing) {
  writeFile(folder_.path() / "open-token", std::string(kToken) + "\n",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Three characters, where 16 are needed.
  writeFile(folder_.path() / "short-token", "abc\n");
  // Another user's token file: that user knows the token and may change it.
  writeFile(folder_.path() / "their-token", std::string(kToken) + "\n");
  // Giving a file to another user takes root's rights, so the test stops here without them. The
  // mode still keeps others out, which leaves the owner as the only thing wrong with this file.
  ASSERT_EQ(::chown((folder_.path() / "their-token").c_str(), 65534, 65534), 0);
  fs::create_directory(folder_.path() / "token-folder");
  // A key that is not the certificate's.
  const std::string otherKey = (folder_.path() / "other-key.pem").string();
  // Made on the same curve as the certificate's key, so the pair fails only because the two do not
  // belong together.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out " + otherKey +
                         " 2>/dev/null").c_str()),
            0);
  // Long enough in total, but the space makes it two words, so it is refused with the same text as
  // a short token.
  writeFile(folder_.path() / "two-tokens", std::string(kToken) + " " + kToken + "\n");
  writeFile(folder_.path() / "bad.pem", "not a certificate\n");
  // A fixed port instead of 0, so that the test knows where to look for a listener after each
  // refusal.
  const int port = freePort("127.0.0.2");
  const std::string address = "127.0.0.2:" + std::to_string(port);
  const std::string folder = folder_.path().string();

  struct Case {
    const char* name;
    MetricsEndpointSettings settings;
    const char* says;
  };
  // Each case has one thing wrong and the rest in order, so the text found belongs to that fault.
  const Case cases[] = {
      {"no token file", {address, std::nullopt, certificate().string(), key().string()}, "it needs a token"},
      {"a missing token file", {address, folder + "/nothing", std::nullopt, std::nullopt}, "cannot read the token file"},
      {"a token file others may read", {address, folder + "/open-token", std::nullopt, std::nullopt},
       "other users may read the token file"},
      {"a token file another user owns", {address, folder + "/their-token", std::nullopt, std::nullopt},
       "belongs to another user"},
      {"a folder for a token file", {address, folder + "/token-folder", std::nullopt, std::nullopt},
       "is not a regular file"},
      {"a short token", {address, folder + "/short-token", std::nullopt, std::nullopt}, "at least 16 characters"},
      {"two words", {address, folder + "/two-tokens", std::nullopt, std::nullopt}, "at least 16 characters"},
      {"a certificate without its key", {address, token().string(), certificate().string(), std::nullopt},
       "needs both metricsCertFile and metricsKeyFile"},
      {"a certificate that does not load", {address, token().string(), folder + "/bad.pem", key().string()},
       "cannot be loaded"},
      {"a key that is not the certificate's", {address, token().string(), certificate().string(), otherKey},
       "cannot be loaded"},
      {"a host name", {"localhost:" + std::to_string(port), token().string(), std::nullopt, std::nullopt},
       "is an address and a port"},
      // Refused before any socket is made: the token would cross the network in the clear.
      {"an address off this machine without TLS", {"192.0.2.10:9464", token().string(), std::nullopt, std::nullopt},
       "needs TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The constructor itself has to throw. If it returns, the next line reports the address it
      // serves on, and an exception of another type is not caught here.
      MetricsEndpoint endpoint(c.settings, [] { return std::string(kMetrics); });
      ADD_FAILURE() << "served on " << endpoint.url();
    } catch (const MetricsEndpointRefused& refused) {
      EXPECT_NE(std::string(refused.what()).find(c.says), std::string::npos) << refused.what();
      // The message repeats the address as it was configured, so the user can tell which setting
      // is meant.
      EXPECT_NE(std::string(refused.what()).find(c.settings.address), std::string::npos) << refused.what();
    }
    // Checked after every case: a refusal must not leave a socket listening.
    EXPECT_FALSE(accepts("127.0.0.2", port));
  }
}

// Regression: httplib's default socket options let a second listener share the port.
TEST_F(MetricsEndpointTest, AnAddressInUseIsRefusedWithTheSystemsWords) {
  // Stays alive until the end of the test, so its port is still taken when the second endpoint
  // asks for that same one.
  MetricsEndpoint first(tlsOn("127.0.0.2:0"), [] { return std::string(kMetrics); });
  try {
    MetricsEndpoint second(tlsOn("127.0.0.2:" + std::to_string(first.port())), [] { return std::string(kMetrics); });
    ADD_FAILURE() << "a second listener on one port";
  } catch (const MetricsEndpointRefused& refused) {
    // The settings are the same valid ones that the first endpoint was served with, so the port in
    // use is the only reason left for a refusal.
    EXPECT_NE(std::string(refused.what()).find("cannot listen there"), std::string::npos) << refused.what();
  }
}

}  // namespace
}  // namespace vantry
