// The dish client: sends the status and history requests through a transport and
// decodes the gRPC-web replies. Holds no state besides its transport and endpoint, so
// reads may run concurrently from any thread.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "dish/DishEndpoint.hpp"
#include "dish/DishReading.hpp"
#include "dish/DishTransport.hpp"
#include "dish/ProtoReader.hpp"

namespace vantry {

class StarlinkDish final : public DishReading {
 public:
  explicit StarlinkDish(std::shared_ptr<DishTransport> transport,
                        DishEndpoint endpoint = DishEndpoint::standard());

  DishStatus readStatus() override;
  DishHistory readHistory() override;

  // The decoding steps of the reads, on a reply body already received. Each raises
  // DishError as the corresponding read does.
  // The fields of the first uncompressed data frame; trailers frames are skipped.
  static std::vector<ProtoField> replyMessage(std::span<const std::uint8_t> reply);
  static DishStatus decodeStatus(std::span<const std::uint8_t> reply);
  static DishHistory decodeHistory(std::span<const std::uint8_t> reply);

  const std::shared_ptr<DishTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<DishTransport> transport_;
  DishEndpoint endpoint_;
};

}  // namespace vantry
