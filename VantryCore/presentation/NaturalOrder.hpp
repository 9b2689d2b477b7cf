// The ordering people expect for names in a file browser: numbers inside names compare
// by value, letter case, accents and character width do not decide; equal-looking names
// still get a fixed order. Pure functions over UTF-8; use from any thread.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>

namespace vantry::Presentation {

// A text prepared for natural comparison; build once per name when sorting many rows.
struct NaturalKey {
  std::array<std::u32string, 3> tiers;  // folded, with accents, with case
  std::u32string scalars;              // the text itself

  explicit NaturalKey(std::string_view text);
  friend std::strong_ordering operator<=>(const NaturalKey& a, const NaturalKey& b);
  friend bool operator==(const NaturalKey& a, const NaturalKey& b) { return a.scalars == b.scalars; }
};

// Orders `a` and `b`: first by the folded text (case, accents and width removed) with
// digit runs compared by value, then with accents kept, then by case, then by code points.
// Equal only for identical texts (after invalid bytes become U+FFFD).
std::strong_ordering naturalCompare(std::string_view a, std::string_view b);

// True when `a` and `b` are the same text once letter case is ignored (Unicode case folding).
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace vantry::Presentation
