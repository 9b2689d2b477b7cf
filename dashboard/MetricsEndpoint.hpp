// The metrics endpoint on an address the user names, for a Prometheus elsewhere in the
// household: GET /metrics alone, to the bearer token kept in a file of the user's, over
// TLS from the user's certificate files. A listener of its own beside the loopback
// dashboard, serving on its own threads; created and destroyed on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "config/Config.hpp"

namespace httplib {
class Server;
}

namespace vantry {

// Why the endpoint does not listen, in words for the user.
class MetricsEndpointRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MetricsEndpointSettings {
  std::string address;  // HOST:PORT, [IPV6]:PORT
  std::optional<std::string> tokenFile;
  std::optional<std::string> certificateFile;
  std::optional<std::string> keyFile;

  // The configuration's metrics settings; absent when it names no address.
  static std::optional<MetricsEndpointSettings> fromConfig(const Config& config);
};

struct MetricsListenAddress {
  std::string host;  // an IPv4 or IPv6 address, without brackets
  int port = 0;      // 0: a free port
  bool loopback = false;
};

// "127.0.0.2:9464", "0.0.0.0:9464", "[::1]:9464"; absent for anything else (a host name
// included: the endpoint listens on an address, never on what a name resolves to).
std::optional<MetricsListenAddress> parseMetricsAddress(std::string_view text);

class MetricsEndpoint {
 public:
  using Source = std::function<std::string()>;  // the /metrics text; any thread

  // Listens as `settings` say and serves `metrics` to requests with the token. Raises
  // MetricsEndpointRefused, listening on nothing, when the address does not read, when
  // there is no token (no file, an empty or short one, a file other users may read, or one
  // another user owns),
  // when an address off this machine has no certificate and key, when they do not load,
  // or when the address cannot be bound.
  MetricsEndpoint(const MetricsEndpointSettings& settings, Source metrics);
  // Stops listening and waits for the listener's threads.
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "https://127.0.0.2:9464/metrics", as a scrape configuration names it.
  std::string url() const;

 private:
  MetricsListenAddress address_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

}  // namespace vantry
