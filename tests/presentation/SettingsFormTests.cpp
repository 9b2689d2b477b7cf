// The settings editor's form applied to a configuration: a field of the wrong kind refuses
// the whole form, and a field sent back as shown is not an edit.
#include "presentation/SettingsForm.hpp"

#include <gtest/gtest.h>

namespace vantry::Presentation {
namespace {

TEST(SettingsFormTest, AFieldOfTheWrongKindRefusesTheWholeFormAndChangesNothing) {
  struct Case {
    nlohmann::json body;
    std::string refusal;
  };
  const Case cases[] = {
      {{{"hotspotTrigger", false}, {"alertMB", "lots"}}, "alertMB must be a whole number"},
      {{{"slowKBps", 20}, {"slowEnabled", "yes"}}, "slowEnabled must be true or false"},
      {{{"alertMinutes", 1.5}}, "alertMinutes must be a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Config before;
    Config config = before;
    EXPECT_EQ(applySettingsForm(config, c.body), c.refusal);
    EXPECT_EQ(config, before);
  }
}

TEST(SettingsFormTest, AFieldSentBackAsShownKeepsAValueWholeUnitsCannotHold) {
  Config config;
  config.alertWindowSeconds = 90;  // shows as 2 minutes
  config.slowBytesPerSecond = 15'500;
  const nlohmann::json shown = settingsForm(config);
  nlohmann::json body = {{"alertMinutes", shown["alertMinutes"]}, {"slowKBps", shown["slowKBps"]}, {"alertMB", 3}};
  EXPECT_EQ(applySettingsForm(config, body), std::nullopt);
  EXPECT_EQ(config.alertWindowSeconds, 90.0);
  EXPECT_EQ(config.slowBytesPerSecond, 15'500u);
  EXPECT_EQ(config.alertBytes, 3'000'000u);
}

}  // namespace
}  // namespace vantry::Presentation
