// Who may talk to the dashboard: every request needs the access token (in the cookie,
// as a bearer token, or once in the page address), a Host of 127.0.0.1 or localhost (a
// foreign name means DNS rebinding), and a request that changes anything also needs the
// header the page sends and no foreign origin. Values and pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace vantry {

// Sent by the page on every changing request; a cross-site form or image cannot set it.
inline constexpr const char* kDashboardRequestHeader = "X-Vantry-Request";

enum class AccessRefusal { none, foreignHost, noToken, crossSite };

struct AccessRequest {
  std::string method;                      // "GET", "POST", ...
  std::string host;                        // the Host header
  std::optional<std::string> cookie;       // the Cookie header
  std::optional<std::string> authorization;  // the Authorization header
  std::optional<std::string> queryToken;   // ?token= in the address
  std::optional<std::string> origin;       // the Origin header
  std::optional<std::string> fetchSite;    // the Sec-Fetch-Site header
  bool hasRequestHeader = false;           // kDashboardRequestHeader was sent
};

struct AccessDecision {
  AccessRefusal refusal = AccessRefusal::none;
  bool tokenFromQuery = false;  // allowed through the address: move it into the cookie

  bool allowed() const { return refusal == AccessRefusal::none; }
};

// The cookie that carries the token for the dashboard on `port`. Browsers share cookies
// between the ports of one host, so each companion's dashboard has its own name.
std::string dashboardCookieName(int port);

// True iff `host` is 127.0.0.1 or localhost, with no port or with `port`.
bool isLocalHost(const std::string& host, int port);

// The value of cookie `name` in a Cookie header; absent when it is not there.
std::optional<std::string> cookieValue(const std::string& header, const std::string& name);

// The decision for a request to a dashboard listening on `port` with `token`.
// `bearerOnly` (the metrics endpoint) accepts the Authorization header alone.
AccessDecision checkAccess(const AccessRequest& request, const std::string& token, int port, bool bearerOnly = false);

// The status code and short text a refusal is answered with.
int refusalStatus(AccessRefusal refusal);
std::string refusalText(AccessRefusal refusal);

}  // namespace vantry
