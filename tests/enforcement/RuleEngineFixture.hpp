// A rule engine wired to a fake process control, a real pause ledger on a temporary file
// (stopping and continuing through the fake), a step fake and a real custom record.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "FakeProcessControl.hpp"
#include "FakeStepRunning.hpp"
#include "TestSupport.hpp"
#include "enforcement/RuleEngine.hpp"

namespace vantry::testing {

// Seconds after a quit request at which an app still running counts as having refused: asked at 0,
// it is still quitting at 5 and has refused at 10.
constexpr double kQuitGrace = 10;

inline Date at(double seconds) { return Date(2'000'000'000 + seconds); }

inline AppRule ruleFor(LimitAction action, bool relaunchOnLeave = true,
                       std::optional<Step> enter = std::nullopt, std::optional<Step> leave = std::nullopt) {
  return AppRule(action, relaunchOnLeave, std::move(enter), std::move(leave), std::nullopt);
}

// Steps must have a default constructor and releaseAllIfGated(). The engine shares the object, so
// a test can steer and inspect the steps that the engine runs.
template <class Steps>
class RuleEngineFixture : public ::testing::Test {
 protected:
  RuleEngineFixture() { makeEngine(); }
  ~RuleEngineFixture() override {
    // Has to come before the reset, which would otherwise wait for held steps that nobody
    // completes any more.
    steps->releaseAllIfGated();
    engine.reset();  // waits for step tasks
  }

  // Replaces the engine and, by default, the record on the same file, which is how tests play a
  // restart; control, ledger, steps and config stay as they are.
  void makeEngine(bool withRecord = true) {
    engine.reset();
    if (withRecord) record = std::make_shared<CustomActiveRecord>(dir / "custom.json");
    engine = std::make_unique<RuleEngine>(control, ledger, steps, kQuitGrace, withRecord ? record : nullptr);
  }

  std::vector<EngineEvent> tick(double seconds, const RuleEngine::Running& running,
                                std::optional<std::int64_t> session = 1,
                                const std::set<pid_t>& rootOwned = {}) {
    return engine->reconcile(true, session, config, running, rootOwned, at(seconds));
  }
  std::vector<EngineEvent> idle(double seconds, const RuleEngine::Running& running = {}) {
    return engine->reconcile(false, std::nullopt, config, running, {}, at(seconds));
  }
  void setRunning(std::set<std::string> apps) {
    auto lock = control->lock();
    control->runningApps = std::move(apps);
  }

  // Declared first so that it is destroyed last, after the ledger and the record that have files
  // in it.
  TempDir dir;
  Config config;
  std::shared_ptr<FakeProcessControl> control = std::make_shared<FakeProcessControl>();
  std::shared_ptr<PauseLedger> ledger =
      std::make_shared<PauseLedger>(dir / "paused.txt", control, 99'999, nullptr);
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
  std::shared_ptr<CustomActiveRecord> record;
  std::unique_ptr<RuleEngine> engine;
};

}  // namespace vantry::testing
