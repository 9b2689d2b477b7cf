/*
 * Decides from a request's fields whether the dashboard answers it, and maps a refusal to a status
 * and a text. checkAccess tests the Host first, then looks for the token in up to three places,
 * then, for methods other than GET and HEAD, checks where the request came from. The first test
 * that fails names the refusal. No state is kept between calls.
 */
#include "dashboard/DashboardAccess.hpp"

#include <algorithm>
#include <cctype>

#include "dashboard/DashboardToken.hpp"

namespace vantry {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool isChanging(const std::string& method) {
  return method != "GET" && method != "HEAD";
}

}  // namespace

std::string dashboardCookieName(int port) { return "vantry_token_" + std::to_string(port); }

bool isLocalHost(const std::string& host, int port) {
  const std::string value = lower(host);
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    // Whole strings are compared: for port 8080, "localhost:8080" passes, but "localhost:80" and
    // "localhost.test" do not.
    if (value == name || value == name + ":" + std::to_string(port)) return true;
  }
  return false;
}

std::optional<std::string> cookieValue(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  // A last piece that ends at size() sets start to size() + 1, which ends the loop; an empty
  // header gives one empty piece without '='.
  while (start <= header.size()) {
    auto end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    const std::string pair = trimmed(header.substr(start, end - start));
    const auto equals = pair.find('=');
    // Splitting at the first '=' keeps any later '=' in the value; the first cookie of that name
    // wins.
    if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
    start = end + 1;
  }
  return std::nullopt;
}

AccessDecision checkAccess(const AccessRequest& request, const std::string& token, int port, bool bearerOnly) {
  if (!isLocalHost(request.host, port)) return {AccessRefusal::foreignHost};

  bool tokenOK = false;
  bool fromQuery = false;
  if (request.authorization) {
    const std::string prefix = "Bearer ";
    const std::string& value = *request.authorization;
    tokenOK = value.starts_with(prefix) && tokensEqual(trimmed(value.substr(prefix.size())), token);
  }
  // A wrong bearer token does not refuse yet: the cookie is still tried.
  if (!bearerOnly && !tokenOK && request.cookie) {
    const auto value = cookieValue(*request.cookie, dashboardCookieName(port));
    tokenOK = value && tokensEqual(*value, token);
  }
  // The address carries the token only for the first visit of the page itself.
  if (!bearerOnly && !tokenOK && request.queryToken && request.method == "GET") {
    // Set only here, so a request already accepted by its cookie reports false even with a token
    // in its address.
    tokenOK = fromQuery = tokensEqual(*request.queryToken, token);
  }
  if (!tokenOK) return {AccessRefusal::noToken};

  if (isChanging(request.method)) {
    if (!request.hasRequestHeader) return {AccessRefusal::crossSite};
    if (request.fetchSite && *request.fetchSite != "same-origin" && *request.fetchSite != "none") {
      return {AccessRefusal::crossSite};
    }
    if (request.origin) {
      const std::string origin = lower(*request.origin);
      const std::string http = "http://";
      if (!origin.starts_with(http) || !isLocalHost(origin.substr(http.size()), port)) {
        return {AccessRefusal::crossSite};
      }
    }
  }
  return {AccessRefusal::none, fromQuery};
}

int refusalStatus(AccessRefusal refusal) {
  switch (refusal) {
    case AccessRefusal::none: return 200;
    case AccessRefusal::foreignHost: return 421;
    case AccessRefusal::noToken: return 401;
    case AccessRefusal::crossSite: return 403;
  }
  return 403;
}

std::string refusalText(AccessRefusal refusal) {
  switch (refusal) {
    case AccessRefusal::none: return "";
    case AccessRefusal::foreignHost: return "This dashboard answers only at 127.0.0.1 or localhost.";
    case AccessRefusal::noToken: return "Open the dashboard with the address that `vantry open` prints.";
    case AccessRefusal::crossSite: return "Changes are accepted only from the dashboard page itself.";
  }
  return "";
}

}  // namespace vantry
