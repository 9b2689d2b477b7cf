/*
 * Decides from a reply's effective URL, status and announced length whether its body may be read.
 * The URL is parsed with libcurl's own URL parser and compared part by part with the endpoint, so
 * lookalike text in a path or user name cannot match.
 */
#include "dish/DishTransportPolicy.hpp"

#include <memory>

#include <curl/curl.h>

namespace vantry::DishTransportPolicy {

namespace {

struct URLHandle {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the text, so it is copied and then released with curl_free. With flags 0 a
// port that is not written in the URL is reported as missing, not filled in from the scheme.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// libcurl returns an IPv6 host as "[::1]", while DishEndpoint keeps "::1".
std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// True iff `url` names exactly the endpoint's host and port. The port must be written
// out: a URL relying on the scheme's default port is not the dish's.
bool isEndpoint(const std::string& text, const DishEndpoint& endpoint) {
  std::unique_ptr<CURLU, URLHandle> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const auto host = urlPart(url.get(), CURLUPART_HOST);
  const auto port = urlPart(url.get(), CURLUPART_PORT);
  if (!host || host->empty() || !port) return false;
  return withoutBrackets(*host) == endpoint.host && *port == std::to_string(endpoint.port);
}

}  // namespace

std::optional<DishError> rejection(const std::optional<std::string>& url, long status,
                                   std::int64_t expectedLength, const DishEndpoint& endpoint) {
  if (!url || !isEndpoint(*url, endpoint)) return DishError::transport("reply from unexpected address");
  if (status != 200) return DishError::transport("HTTP " + std::to_string(status));
  // An unknown length, -1, passes here, so the transport must still count bytes as they arrive.
  if (expectedLength > static_cast<std::int64_t>(maxReplyBytes)) return DishError::transport("reply too large");
  return std::nullopt;
}

bool acceptsResponse(const std::optional<std::string>& url, long status, std::int64_t length,
                     const DishEndpoint& endpoint) {
  return !rejection(url, status, length, endpoint).has_value();
}

}  // namespace vantry::DishTransportPolicy
