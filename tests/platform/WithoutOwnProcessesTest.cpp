// The source that hides our own processes must pass every other question through: a
// question it forgets falls back to the interface's default and quietly changes how
// applications are named and labelled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "platform/process/OwnProcesses.hpp"

namespace vantry {
namespace {

constexpr std::int32_t kStranger = 4'000'001;  // no such process: never one of ours

class AnsweringSource final : public ProcessInfoSource {
 public:
  std::vector<std::int32_t> allPids() const override { return {kStranger}; }
  std::optional<std::string> executablePath(std::int32_t) const override { return "/opt/viewer/bin/viewer"; }
  std::optional<std::int32_t> responsiblePid(std::int32_t) const override { return 7; }
  std::optional<std::uint32_t> ownerUid(std::int32_t) const override { return 1000; }
  std::optional<BundleInfo> bundleInfo(const std::string&) const override { return BundleInfo{"b.id", "B"}; }
  std::optional<LaunchedApp> launchedApp(std::int32_t) const override {
    return LaunchedApp{"org.example.Viewer", "Viewer", std::nullopt};
  }
  bool isSystemService(std::int32_t) const override { return false; }
};

TEST(WithoutOwnProcessesTest, EveryQuestionAboutAnotherProcessReachesTheInnerSource) {
  const WithoutOwnProcesses source(std::make_shared<AnsweringSource>(), std::make_shared<OwnProcesses>(getpid()));
  EXPECT_EQ(source.allPids(), std::vector<std::int32_t>{kStranger});
  EXPECT_EQ(source.executablePath(kStranger), "/opt/viewer/bin/viewer");
  EXPECT_EQ(source.responsiblePid(kStranger), 7);
  EXPECT_EQ(source.ownerUid(kStranger), 1000u);
  EXPECT_EQ(source.bundleInfo("/x"), (BundleInfo{"b.id", "B"}));
  EXPECT_EQ(source.launchedApp(kStranger), (LaunchedApp{"org.example.Viewer", "Viewer", std::nullopt}));
  EXPECT_FALSE(source.isSystemService(kStranger));
}

}  // namespace
}  // namespace vantry
