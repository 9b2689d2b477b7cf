// The content-filter data provider: turns the engine's decisions into verdicts for new
// flows and data pieces, holds flows and has them resumed, and keeps a per-second tally
// of data callbacks for the debug log. Callbacks come on the flow host's threads,
// several at once; the engine lock and the tally lock are never held together.
#pragma once

#include <cstdint>
#include <memory>

#include <spdlog/logger.h>

#include "FilterEngine.hpp"
#include "filter/FlowGate.hpp"
#include "platform/contentfilter/FlowDescribing.hpp"
#include "platform/contentfilter/ContentFilter.hpp"
#include "support/Mutex.hpp"

namespace vantry {

class FilterProvider final : public FilterDataProvider {
 public:
  // `engine` and `describer` must outlive the provider; `log` is the "filter" logger.
  FilterProvider(FilterEngine& engine, FlowDescribing& describer,
                 std::shared_ptr<spdlog::logger> log);

  void startFilter(const std::function<void(std::optional<std::string>)>& done) override;
  void stopFilter(int reason, const std::function<void()>& done) override;
  NewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) override;
  DataVerdict handleInboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t offset,
                                std::span<const std::uint8_t> readBytes) override;
  DataVerdict handleOutboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t offset,
                                 std::span<const std::uint8_t> readBytes) override;
  DataVerdict handleInboundDataComplete(const std::shared_ptr<FilterFlow>& flow) override;
  DataVerdict handleOutboundDataComplete(const std::shared_ptr<FilterFlow>& flow) override;

 private:
  struct Tally {
    double at = 0;
    std::int64_t calls = 0;
    std::int64_t empty = 0;
    std::int64_t pass = 0;
    std::int64_t hold = 0;
    std::int64_t other = 0;
  };

  DataVerdict handleData(const std::shared_ptr<FilterFlow>& flow, std::size_t readCount,
                         FlowDirection direction);
  void tallyCall(std::size_t readCount, const std::optional<PieceVerdict>& verdict, double now);

  FilterEngine& engine_;
  FlowDescribing& describer_;
  std::shared_ptr<spdlog::logger> log_;
  Mutex tallyMutex_;
  Tally tally_ GUARDED_BY(tallyMutex_);
};

}  // namespace vantry
