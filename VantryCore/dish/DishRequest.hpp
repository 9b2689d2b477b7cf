// The two requests the client sends the dish (status and history), each a single
// uncompressed gRPC-web data frame, and the HTTP request that carries it.
// Values; use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dish/DishEndpoint.hpp"
#include "dish/ProtoReader.hpp"

namespace vantry {

// One HTTP exchange as a transport must perform it.
struct DishHTTPRequest {
  enum class CachePolicy { ignoreLocalCacheData };

  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  ProtoBytes body;
  double timeoutSeconds = 3;
  CachePolicy cachePolicy = CachePolicy::ignoreLocalCacheData;

  friend bool operator==(const DishHTTPRequest&, const DishHTTPRequest&) = default;
};

struct DishRequest {
  enum Case { status, history };

  Case value;

  constexpr DishRequest(Case value) : value(value) {}
  static constexpr std::array<DishRequest, 2> allCases() { return {status, history}; }

  // The handle URL shared by both requests.
  static std::string url(const DishEndpoint& endpoint = DishEndpoint::standard()) {
    return endpoint.handleURL();
  }
  // 00 00000003 then an empty length-delimited field 1004 (status) or 1007 (history).
  const ProtoBytes& body() const;
  // POST of `body()` to `url()`, gRPC-web headers, 3-second time-out, no local cache.
  DishHTTPRequest urlRequest(const DishEndpoint& endpoint = DishEndpoint::standard()) const;

  friend constexpr bool operator==(DishRequest a, DishRequest b) { return a.value == b.value; }
};

}  // namespace vantry

template <>
struct std::hash<vantry::DishRequest> {
  std::size_t operator()(vantry::DishRequest request) const noexcept {
    return static_cast<std::size_t>(request.value);
  }
};
