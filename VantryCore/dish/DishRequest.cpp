#include "dish/DishRequest.hpp"

namespace vantry {

const ProtoBytes& DishRequest::body() const {
  // One data frame (flag 00, length 3) holding an empty length-delimited field:
  // number 1004 (tag E2 3E) asks for the status, 1007 (tag FA 3E) for the history.
  static const ProtoBytes statusBody{0x00, 0x00, 0x00, 0x00, 0x03, 0xE2, 0x3E, 0x00};
  static const ProtoBytes historyBody{0x00, 0x00, 0x00, 0x00, 0x03, 0xFA, 0x3E, 0x00};
  return value == status ? statusBody : historyBody;
}

DishHTTPRequest DishRequest::urlRequest(const DishEndpoint& endpoint) const {
  DishHTTPRequest request;
  request.url = url(endpoint);
  request.method = "POST";
  request.headers = {{"content-type", "application/grpc-web+proto"}, {"x-grpc-web", "1"}};
  request.body = body();
  request.timeoutSeconds = 3;
  request.cachePolicy = DishHTTPRequest::CachePolicy::ignoreLocalCacheData;
  return request;
}

}  // namespace vantry
