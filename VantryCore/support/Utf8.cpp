/*
 * Text work here goes through a sequence of Unicode scalars: bytes are decoded with bad sequences
 * replaced, examined or cut as scalars, then encoded again. Because the string-returning functions
 * build their output from decoded scalars, that output is valid UTF-8 even when the input was not.
 * Counting and prefixing both rest on one grapheme splitter, so they agree on what a character is.
 */
#include "support/Utf8.hpp"

#include <utf8proc.h>

namespace vantry::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar at `text[i]`, advancing `i`. An invalid or truncated sequence
// yields one U+FFFD for its lead byte and the continuation bytes that lead announced.
char32_t next(std::string_view text, std::size_t& i) {
  utf8proc_int32_t scalar = 0;
  const auto length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                       static_cast<utf8proc_ssize_t>(text.size() - i), &scalar);
  if (length > 0) {
    i += static_cast<std::size_t>(length);
    return static_cast<char32_t>(scalar);
  }
  // Reached when utf8proc reports an error. The lead byte is consumed unconditionally, so decoding
  // advances even on a stray continuation byte. For E2 82 41, E2 announces two bytes, 82 is
  // skipped and 41 ends the loop: one U+FFFD, then "A".
  const auto lead = static_cast<unsigned char>(text[i++]);
  const int announced = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2
                        : lead >= 0xC2 && lead <= 0xDF ? 1 : 0;
  for (int k = 0; k < announced && i < text.size() &&
                  (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
       ++k)
    ++i;
  return kReplacement;
}

void append(std::string& out, char32_t scalar) {
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(scalar))) scalar = kReplacement;
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(scalar), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

std::u32string decode(std::string_view text) {
  std::u32string scalars;
  // Each scalar consumes at least one byte, so the byte count is an upper bound and the loop does
  // not reallocate.
  scalars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) scalars.push_back(next(text, i));
  return scalars;
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t scalar : scalars) append(out, scalar);
  return out;
}

std::string sanitize(std::string_view text) { return encode(decode(text)); }

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> clusters;
  const std::u32string scalars = decode(text);
  // Carried from pair to pair because some boundaries depend on earlier scalars: four regional
  // indicators in a row must give two flags, not one cluster or four.
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    // The first scalar opens a cluster without a lookup, which avoids reading before the start and
    // guarantees that `clusters.back()` exists.
    const bool breaks =
        i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(scalars[i - 1]),
                                                   static_cast<utf8proc_int32_t>(scalars[i]), &state);
    if (breaks) clusters.emplace_back();
    append(clusters.back(), scalars[i]);
  }
  return clusters;
}

std::size_t characterCount(std::string_view text) { return characters(text).size(); }

std::string prefixCharacters(std::string_view text, std::size_t count) {
  std::string out;
  const auto clusters = characters(text);
  for (std::size_t i = 0; i < clusters.size() && i < count; ++i) out += clusters[i];
  return out;
}

bool isWhitespace(char32_t scalar) {
  switch (scalar) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

std::string trimWhitespace(std::string_view text) {
  const std::u32string scalars = decode(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && isWhitespace(scalars[begin])) ++begin;
  while (end > begin && isWhitespace(scalars[end - 1])) --end;
  // For text that is all white space `begin` has reached `end`, so this gives an empty string.
  return encode(std::u32string_view(scalars).substr(begin, end - begin));
}

Category category(char32_t scalar) {
  if (scalar > 0x10FFFF) return Category::unassigned;
  return static_cast<Category>(utf8proc_category(static_cast<utf8proc_int32_t>(scalar)));
}

}  // namespace vantry::utf8
