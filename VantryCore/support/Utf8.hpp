// UTF-8 text helpers on utf8proc. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::utf8 {

// The Unicode scalars of `text`; each invalid or truncated sequence becomes U+FFFD.
std::u32string decode(std::string_view text);
// UTF-8 of the scalars (surrogates and out-of-range values become U+FFFD).
std::string encode(std::u32string_view scalars);
// `text` with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first `count` user-perceived characters of `text` (sanitized).
std::string prefixCharacters(std::string_view text, std::size_t count);
// The grapheme clusters of `text`, each as UTF-8.
std::vector<std::string> characters(std::string_view text);

// `text` without leading and trailing white space and line breaks (Unicode White_Space).
std::string trimWhitespace(std::string_view text);
bool isWhitespace(char32_t scalar);

// Unicode general categories, as utf8proc numbers them.
enum class Category {
  unassigned, letterUppercase, letterLowercase, letterTitlecase, letterModifier, letterOther,
  markNonspacing, markSpacing, markEnclosing, numberDecimal, numberLetter, numberOther,
  punctuationConnector, punctuationDash, punctuationOpen, punctuationClose, punctuationInitial,
  punctuationFinal, punctuationOther, symbolMath, symbolCurrency, symbolModifier, symbolOther,
  separatorSpace, separatorLine, separatorParagraph, control, format, surrogate, privateUse,
};
Category category(char32_t scalar);

}  // namespace vantry::utf8
