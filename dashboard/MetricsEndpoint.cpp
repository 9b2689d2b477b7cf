#include "dashboard/MetricsEndpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <httplib.h>

#include "platform/system/UniqueFd.hpp"

namespace vantry {

namespace {

// Shorter tokens can be guessed over a household's network in reasonable time.
constexpr std::size_t kShortestToken = 16;

std::string trimmedLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// The token in the file; a file that others may read, or that another user owns (and so
// knows and may rewrite), is refused, as ssh refuses such a key: the token is the
// endpoint's only lock. The checks and the read go through one descriptor, so the file
// cannot be swapped between them.
std::string readToken(const std::optional<std::string>& file, const std::string& address) {
  if (!file) {
    throw MetricsEndpointRefused("/metrics is not served on " + address +
                                 ": it needs a token; set metricsTokenFile to a file holding one");
  }
  const UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    throw MetricsEndpointRefused("/metrics is not served on " + address + ": cannot read the token file " + *file +
                                 ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    throw MetricsEndpointRefused("/metrics is not served on " + address + ": the token file " + *file +
                                 " is not a regular file");
  }
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    throw MetricsEndpointRefused("/metrics is not served on " + address + ": the token file " + *file +
                                 " belongs to another user");
  }
  if ((info.st_mode & 077) != 0) {
    throw MetricsEndpointRefused("/metrics is not served on " + address + ": other users may read the token file " +
                                 *file + " (chmod 600 it)");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw MetricsEndpointRefused("/metrics is not served on " + address + ": cannot read the token file " + *file +
                                   ": " + std::strerror(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > 64 * 1024) break;  // far beyond any token; the length check refuses it
  }
  std::string token = trimmedLine(std::move(content));
  if (token.size() < kShortestToken || token.find_first_of(" \t\r\n") != std::string::npos) {
    throw MetricsEndpointRefused("/metrics is not served on " + address + ": the token in " + *file +
                                 " is not one line of at least 16 characters");
  }
  return token;
}

bool bearerMatches(const httplib::Request& request, const std::string& token) {
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (header.size() != scheme.size() + token.size() || !header.starts_with(scheme)) return false;
  // Compared in constant time, so the answer's timing tells nothing of the token.
  return CRYPTO_memcmp(header.data() + scheme.size(), token.data(), token.size()) == 0;
}

// A request held in memory, for the warm-up below.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : request_(std::move(request)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* data, size_t size) override {
    const std::size_t count = std::min(size, request_.size() - offset_);
    std::copy_n(request_.data() + offset_, count, data);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string request_;
  std::size_t offset_ = 0;
};

// httplib builds its request-line parser on first use, behind a guard that a race
// detector cannot see inside the library: one request handled on the constructing
// thread, before any worker starts, builds it there once.
template <class Base>
class WarmServer final : public Base {
 public:
  using Base::Base;
  void warmUp() {
    MemoryStream request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    this->process_request(request, true, closed, nullptr);
  }
};

}  // namespace

std::optional<MetricsEndpointSettings> MetricsEndpointSettings::fromConfig(const Config& config) {
  if (!config.metricsAddress) return std::nullopt;
  return MetricsEndpointSettings{*config.metricsAddress, config.metricsTokenFile, config.metricsCertFile,
                                 config.metricsKeyFile};
}

std::optional<MetricsListenAddress> parseMetricsAddress(std::string_view text) {
  MetricsListenAddress result;
  std::string_view portText;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, result.host.c_str(), &v6) != 1) return std::nullopt;
    result.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    in_addr v4{};
    if (::inet_pton(AF_INET, result.host.c_str(), &v4) != 1) return std::nullopt;
    result.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  }
  const auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), result.port);
  if (portText.empty() || parsed.ec != std::errc() || parsed.ptr != portText.data() + portText.size() ||
      result.port < 0 || result.port > 65535) {
    return std::nullopt;
  }
  return result;
}

MetricsEndpoint::MetricsEndpoint(const MetricsEndpointSettings& settings, Source metrics) {
  const std::string& named = settings.address;
  const auto address = parseMetricsAddress(named);
  if (!address) {
    throw MetricsEndpointRefused("/metrics is not served on " + named +
                                 ": metricsAddress is an address and a port, such as 192.168.1.20:9464");
  }
  address_ = *address;
  const std::string token = readToken(settings.tokenFile, named);
  if (settings.certificateFile.has_value() != settings.keyFile.has_value()) {
    throw MetricsEndpointRefused("/metrics is not served on " + named +
                                 ": TLS needs both metricsCertFile and metricsKeyFile");
  }
  // Off this machine the token would cross the network in the clear: without TLS the
  // endpoint listens on loopback addresses only.
  if (!settings.certificateFile && !address_.loopback) {
    throw MetricsEndpointRefused("/metrics is not served on " + named +
                                 ": an address other machines reach needs TLS; set metricsCertFile and metricsKeyFile");
  }
  std::function<void()> warmUp;
  if (settings.certificateFile) {
    auto secure =
        std::make_unique<WarmServer<httplib::SSLServer>>(settings.certificateFile->c_str(), settings.keyFile->c_str());
    if (!secure->is_valid()) {
      throw MetricsEndpointRefused("/metrics is not served on " + named + ": the certificate " +
                                   *settings.certificateFile + " or its key " + *settings.keyFile +
                                   " cannot be loaded");
    }
    warmUp = [server = secure.get()] { server->warmUp(); };
    server_ = std::move(secure);
    tls_ = true;
  } else {
    auto plain = std::make_unique<WarmServer<httplib::Server>>();
    warmUp = [server = plain.get()] { server->warmUp(); };
    server_ = std::move(plain);
  }

  httplib::Server& server = *server_;
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(1024);
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // httplib's default also sets SO_REUSEPORT, with which a second companion of the same
  // user would share the port and take half the scrapes: an address in use is refused.
  server.set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/metrics", [token, metrics = std::move(metrics)](const httplib::Request& request,
                                                              httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    if (!bearerMatches(request, token)) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
      response.set_content("a bearer token is needed\n", "text/plain");
      return;
    }
    try {
      response.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
    } catch (const std::exception& error) {
      response.status = 500;
      response.set_content(std::string(error.what()) + "\n", "text/plain");
    }
  });

  if (address_.port == 0) {
    port_ = server.bind_to_any_port(address_.host);
    if (port_ <= 0) port_ = 0;
  } else if (server.bind_to_port(address_.host, address_.port)) {
    port_ = address_.port;
  }
  if (port_ == 0) {
    throw MetricsEndpointRefused("/metrics is not served on " + named + ": cannot listen there: " +
                                 std::strerror(errno));
  }
  warmUp();
  listener_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "metrics-listen");
    server_->listen_after_bind();
  });
  // stop() only ends a server that is already listening; wait until it is.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MetricsEndpoint::~MetricsEndpoint() {
  if (listener_.joinable()) {
    server_->stop();
    listener_.join();
  }
}

std::string MetricsEndpoint::url() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return std::string(tls_ ? "https://" : "http://") + (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
         std::to_string(port_) + "/metrics";
}

}  // namespace vantry
