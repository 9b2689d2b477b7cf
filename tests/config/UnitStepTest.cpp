/*
 * Checks how the text of a unit step, a verb and a unit name joined by a colon, becomes a value or
 * is refused with a message for the user. UnitStep::parse returns a variant holding either the
 * step or the reason as a string, so the tests ask which one is held before reading it. Accepted
 * steps are also turned back into text, which must equal the input. The last test moves up to
 * Step, whose whyNotRunnable gives nothing for a step that can run and otherwise a reason, for
 * unit steps the one from parse.
 */
#include "config/UnitStep.hpp"

#include <gtest/gtest.h>

#include "config/Config.hpp"

namespace vantry {
namespace {

TEST(UnitStepTest, ParsesStartAndStopOfWellFormedUnitNames) {
  // Only the first colon separates verb from name: "stop:_private-thing:2.timer" gives stop and
  // "_private-thing:2.timer", with the second colon kept in the name.
  const std::pair<const char*, UnitStep> cases[] = {
      {"stop:backup.service", {UnitStep::Verb::stop, "backup.service"}},
      {"start:backup.service", {UnitStep::Verb::start, "backup.service"}},
      {"start:syncthing@work.service", {UnitStep::Verb::start, "syncthing@work.service"}},
      {"stop:_private-thing:2.timer", {UnitStep::Verb::stop, "_private-thing:2.timer"}},
      {"stop:Updater.Check.target", {UnitStep::Verb::stop, "Updater.Check.target"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = UnitStep::parse(text);
    // The streamed std::get is evaluated only when the assertion fails, which is when the variant
    // holds the string; on a parsed step it would throw.
    ASSERT_TRUE(std::holds_alternative<UnitStep>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<UnitStep>(parsed), expected);
    EXPECT_EQ(std::get<UnitStep>(parsed).text(), text);
  }
}

// A name must never be taken for an option of systemctl, and must carry nothing a shell
// would read as a separator, a quote, an expansion or a path.
TEST(UnitStepTest, RefusesEverythingElseWithAReason) {
  // The limit counts the name without its verb: 248 letters plus the 8 of ".service" make 256, one
  // too many.
  const std::string tooLong = "stop:" + std::string(248, 'a') + ".service";  // 256 characters
  // Verbs are case-sensitive, and an unknown verb gets the same reason as a missing one.
  const std::pair<std::string, const char*> cases[] = {
      {"backup.service", "a unit step is unit:start:NAME or unit:stop:NAME, for example unit:stop:backup.service"},
      {"restart:backup.service", "a unit step is unit:start:NAME or unit:stop:NAME, for example unit:stop:backup.service"},
      {"Stop:backup.service", "a unit step is unit:start:NAME or unit:stop:NAME, for example unit:stop:backup.service"},
      {"stop:", "the unit name is empty"},
      {"stop:-H.service", "\"-H.service\" is not a unit name: it must start with a letter, a digit or _"},
      {"stop:--now.service", "\"--now.service\" is not a unit name: it must start with a letter, a digit or _"},
      {"stop:.service", "\".service\" is not a unit name: it must start with a letter, a digit or _"},
      {"stop:@x.service", "\"@x.service\" is not a unit name: it must start with a letter, a digit or _"},
      {"stop:a@b@c.service", "\"a@b@c.service\" is not a unit name: it has more than one @"},
      {"stop:backup", "\"backup\" is not a unit name: give its full name with its type, for example backup.service"},
      {"stop:backup.exe", "\"backup.exe\" is not a unit name: give its full name with its type, for example backup.service"},
      {tooLong, "the unit name is longer than 255 characters"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = UnitStep::parse(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), reason);
  }
  // This check comes before the one on the first character: "../etc.service" starts with a dot,
  // yet the reason expected is the one about signs.
  const char* signs = "a unit name holds only letters, digits and _ . @ : - (no spaces, quotes or other signs)";
  // The last name needs its explicit length of 11, since a plain literal would end at the NUL and
  // leave just "a".
  const std::string names[] = {"a b.service", "a;reboot.service", "$(id).service", "a`id`.service", "a'b.service",
                           "a\"b.service", "a\\x2db.service", "../etc.service", "a/b.service", "a\nb.service",
                           "a*.service", "\xc3\xa9t\xc3\xa9.service", std::string("a\0b.service", 11)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto parsed = UnitStep::parse("stop:" + name);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), signs);
  }
  // 255 characters is the most a name may have.
  EXPECT_TRUE(std::holds_alternative<UnitStep>(UnitStep::parse("stop:" + std::string(247, 'a') + ".service")));
}

TEST(UnitStepTest, OnlyShellAndWellFormedUnitStepsCanRunHere) {
  EXPECT_EQ(Step::shell("anything at all").whyNotRunnable(), std::nullopt);
  EXPECT_EQ(Step::unit({UnitStep::Verb::stop, "backup.service"}).whyNotRunnable(), std::nullopt);
  EXPECT_EQ(Step::unit({UnitStep::Verb::stop, "backup.service"}).toJson(),
            (nlohmann::json{{"type", "unit"}, {"value", "stop:backup.service"}}));
  // Building the Step directly from a kind and a text skips the typed UnitStep, so a malformed
  // name can get as far as whyNotRunnable.
  EXPECT_EQ((Step{Step::Kind::unit, "stop:backup"}).whyNotRunnable(),
            "\"backup\" is not a unit name: give its full name with its type, for example backup.service");
  EXPECT_EQ(Step::shortcut("Lights").whyNotRunnable(),
            "shortcut steps cannot run on this computer, which has no such automation tool; use a shell or unit step");
  EXPECT_EQ(Step::keyboardMaestro("M").whyNotRunnable(),
            "keyboardMaestro steps cannot run on this computer, which has no such automation tool; use a shell or unit "
            "step");
}

}  // namespace
}  // namespace vantry
