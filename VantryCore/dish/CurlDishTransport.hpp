// The system dish transport: one HTTP/1.1 exchange per request on libcurl, set up so that
// nothing persists (no cookies, no cache), no proxy is used whatever the environment
// says, time-outs are 3 seconds, redirects are never followed, and the reply's address,
// status and announced length are checked before any body byte is kept. Thread-safe:
// sends may run concurrently; cancel() may be called from any thread.
#pragma once

#include <cstdint>
#include <set>

#include "dish/DishEndpoint.hpp"
#include "dish/DishTransport.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class CurlDishTransport final : public DishTransport {
 public:
  static constexpr double requestTimeoutSeconds = 3;
  static constexpr double resourceTimeoutSeconds = 3;

  explicit CurlDishTransport(DishEndpoint endpoint = DishEndpoint::standard());
  ~CurlDishTransport() override;
  CurlDishTransport(const CurlDishTransport&) = delete;
  CurlDishTransport& operator=(const CurlDishTransport&) = delete;

  // Raises DishError::transport with the refusal or the network failure's description,
  // or DishCancelled when cancel() interrupted it.
  ProtoBytes send(const DishHTTPRequest& request) override;

  // Abandons every exchange in flight; each raises DishCancelled. Later sends run normally.
  void cancel();

  const DishEndpoint& endpoint() const { return endpoint_; }

 private:
  struct Exchange;

  DishEndpoint endpoint_;
  Mutex mutex_;
  std::set<Exchange*> inFlight_ GUARDED_BY(mutex_);
};

}  // namespace vantry
