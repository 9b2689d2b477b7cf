// The safety checks a dish transport applies to a reply before reading its body, and
// the reply size cap. Pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dish/DishEndpoint.hpp"
#include "dish/DishError.hpp"

namespace vantry::DishTransportPolicy {

inline constexpr std::uint64_t maxReplyBytes = 1'048'576;

// True iff byteCount is above maxReplyBytes.
constexpr bool exceedsCap(std::uint64_t byteCount) { return byteCount > maxReplyBytes; }

// Why a reply must be refused, absent when it may be read: a URL that is absent or not
// exactly the endpoint's host and port, a status other than 200, or an announced length
// (−1 when unknown) above the cap, checked in that order.
std::optional<DishError> rejection(const std::optional<std::string>& url, long status,
                                   std::int64_t expectedLength,
                                   const DishEndpoint& endpoint = DishEndpoint::standard());

// True iff rejection(...) is absent.
bool acceptsResponse(const std::optional<std::string>& url, long status, std::int64_t length,
                     const DishEndpoint& endpoint = DishEndpoint::standard());

}  // namespace vantry::DishTransportPolicy
