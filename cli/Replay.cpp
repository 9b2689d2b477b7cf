#include "cli/Replay.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cli/CommandError.hpp"
#include "cli/ConfigCommands.hpp"
#include "Pipeline.hpp"
#include "cli/RecordedUsage.hpp"
#include "cli/UsageReport.hpp"
#include "enforcement/RuleEngine.hpp"
#include "sampling/AppAttribution.hpp"
#include "store/UsageStore.hpp"
#include "support/Saturating.hpp"

namespace vantry {

namespace {

// The recorded processes are long gone, and their pids may now belong to unrelated
// programs, so a replay attributes by the recorded names alone.
class NoProcesses final : public ProcessInfoSource {
 public:
  std::vector<std::int32_t> allPids() const override { return {}; }
  std::optional<std::string> executablePath(std::int32_t) const override { return std::nullopt; }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> ownerUid(std::int32_t) const override { return std::nullopt; }
  std::optional<BundleInfo> bundleInfo(const std::string&) const override { return std::nullopt; }
  // A recorded process is gone: nothing says it was a system service, so it is not shown
  // as one.
  bool isSystemService(std::int32_t) const override { return false; }
};

// A replay never limits anything: no session is ever on.
class InertControl final : public ProcessControl {
 public:
  SignalResult stop(pid_t) override { return SignalResult::notPermitted; }
  SignalResult resume(pid_t) override { return SignalResult::notPermitted; }
  bool requestQuit(const std::string&) override { return false; }
  bool isRunning(const std::string&) override { return false; }
  void launch(const std::string&) override {}
};

class NoSteps final : public StepRunning {
 public:
  StepOutcome run(const Step&) override { return StepOutcome::failed("steps do not run during a replay"); }
};

}  // namespace

int replay(const Paths& paths, const ReplayOptions& options, std::ostream& out, std::ostream& err) {
  if (!(options.intervalSeconds > 0) || options.intervalSeconds > 3600) {
    throw UsageError("the interval must be above 0 and at most 3600 seconds");
  }
  // A file is read whole first, so its simulated clock can end now. A pipe is consumed
  // block by block as it arrives, on a clock that starts now, and the replay ends when
  // the writer closes it.
  std::error_code statError;
  const bool streamed = std::filesystem::is_fifo(options.log, statError);
  std::vector<SampleBlock> blocks;
  if (!streamed) {
    try {
      blocks = recordedBlocks(options.log);
    } catch (const std::system_error& error) {
      throw UsageError("cannot read the log " + options.log.string() + ": " + error.code().message());
    }
  }
  const auto noBlocks = [&] {
    return CommandFailure("the file " + options.log.string() +
                          " holds no usage-tool blocks (lines of the form \",bytes_in,bytes_out,\" each "
                          "followed by one line per process); nothing was replayed");
  };
  if (!streamed && blocks.empty()) throw noBlocks();

  std::shared_ptr<UsageStore> store = openUsageStore(paths.database);
  const Date now = SystemClock().now();
  auto clock = std::make_shared<ManualClock>(now - static_cast<double>(blocks.size()) * options.intervalSeconds);
  auto control = std::make_shared<InertControl>();
  auto ledger = std::make_shared<PauseLedger>(paths.pauseLedger.parent_path() / "replay-ledger", control,
                                              getpid(), nullptr);
  auto engine = std::make_shared<RuleEngine>(control, ledger, std::make_shared<NoSteps>(), 10, nullptr);
  Pipeline pipeline(std::make_shared<AppAttribution>(std::make_shared<NoProcesses>()), store, engine,
                    loadConfig(paths, err), clock, {}, ownAppID());

  std::uint64_t bytes = 0;
  auto handle = [&](const SampleBlock& block) {
    clock->advance(options.intervalSeconds);
    const auto snapshot = pipeline.handle(block);
    if (snapshot.storeError) throw CommandFailure(*snapshot.storeError);
    bytes = saturatingAdd(bytes, snapshot.sampleBytes);
  };
  std::size_t count = blocks.size();
  if (streamed) {
    try {
      count = forEachRecordedBlock(options.log, handle);
    } catch (const std::system_error& error) {
      throw UsageError("cannot read the log " + options.log.string() + ": " + error.code().message());
    }
  } else {
    for (const auto& block : blocks) handle(block);
  }
  pipeline.shutdown();
  if (count == 0) throw noBlocks();
  const Date end = streamed ? clock->now() : now;
  err << "vantry: replayed " << count << " blocks, " << bytes << " bytes, into "
      << paths.database.string() << "\n";
  store.reset();
  ReportRequest request;
  request.format = options.format;
  return runReport(paths, request, end, Calendar::current(), out, err);
}

}  // namespace vantry
