#include "presentation/NaturalOrder.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "support/Utf8.hpp"

namespace vantry::Presentation {
namespace {

// `text` mapped by utf8proc with `options`, as scalars. Invalid input has already been
// replaced by U+FFFD, so the mapping cannot fail on it; should it fail anyway, the
// unmapped scalars stand in.
std::u32string mapped(const std::string& text, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &out,
                                         static_cast<utf8proc_option_t>(options));
  if (length < 0) return utf8::decode(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return utf8::decode(std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(length)));
}

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Compares scalar sequences with every run of ASCII digits taken as one number.
std::strong_ordering compareWithNumbers(const std::u32string& a, const std::u32string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t endA = i, endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      size_t startA = i, startB = j;
      while (startA + 1 < endA && a[startA] == U'0') ++startA;  // leading zeros carry no value
      while (startB + 1 < endB && b[startB] == U'0') ++startB;
      if (auto c = (endA - startA) <=> (endB - startB); c != 0) return c;  // more digits: larger
      for (size_t k = 0; k < endA - startA; ++k) {
        if (auto c = a[startA + k] <=> b[startB + k]; c != 0) return c;
      }
      i = endA;
      j = endB;
      continue;
    }
    if (auto c = a[i] <=> b[j]; c != 0) return c;
    ++i;
    ++j;
  }
  return (a.size() - i) <=> (b.size() - j);
}

constexpr int kCompat = UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_IGNORE;

}  // namespace

NaturalKey::NaturalKey(std::string_view text) {
  // Plain ASCII (most app names) has no accents, widths or special case folds: lower-case
  // it directly instead of three Unicode mappings.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    scalars.assign(text.begin(), text.end());
    std::u32string lower = scalars;
    for (char32_t& c : lower) {
      if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    }
    tiers = {lower, lower, scalars};
    return;
  }
  const std::string clean = utf8::sanitize(text);
  // Most significant first: base letters, then accents, then case and width.
  tiers[0] = mapped(clean, kCompat | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
  tiers[1] = mapped(clean, kCompat | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
  tiers[2] = mapped(clean, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  scalars = utf8::decode(clean);
}

std::strong_ordering operator<=>(const NaturalKey& a, const NaturalKey& b) {
  for (size_t i = 0; i < a.tiers.size(); ++i) {
    if (auto c = compareWithNumbers(a.tiers[i], b.tiers[i]); c != 0) return c;
  }
  // Equal-looking names (leading zeros, different normal forms): fall back to code points.
  return a.scalars <=> b.scalars;
}

std::strong_ordering naturalCompare(std::string_view a, std::string_view b) {
  return NaturalKey(a) <=> NaturalKey(b);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD;
  return mapped(utf8::sanitize(a), options) == mapped(utf8::sanitize(b), options);
}

}  // namespace vantry::Presentation
