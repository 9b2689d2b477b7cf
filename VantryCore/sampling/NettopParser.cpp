/*
 * Turns lines of the usage tool's output into samples, and writes and reads back the two extra
 * line kinds that carry a process's cgroup path and its remote addresses. parseBlock tries each
 * line as a destination line, then a cgroup line, then a row, and joins the three by pid once the
 * lines have been read. Malformed text gives an absent result, never a partly filled one, and
 * parseBlock skips such a line. Nothing is kept between calls.
 */
#include "sampling/NettopParser.hpp"

#include <charconv>
#include <map>
#include <cstdint>
#include <type_traits>

namespace vantry::NettopParser {
namespace {

// Every field between commas, empty ones included ("a,,b," gives a, "", b, "").
std::vector<std::string_view> splitFields(std::string_view line) {
  // The views point into the text of `line`, which must outlive them; parseRow also subtracts
  // their addresses to find an offset. There is at least one field, even for an empty line, so
  // parseRow may call back() on the result.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

// A decimal integer that fills the whole field, with an optional leading "+" (and "-"
// for signed types). from_chars takes neither "+" nor stray signs, so the sign is
// checked here and the digits are left to it (which also catches overflow).
template <typename Integer>
std::optional<Integer> parseDecimal(std::string_view field) {
  std::string_view digits = field;
  bool negative = false;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  } else if (std::is_signed_v<Integer> && !digits.empty() && digits.front() == '-') {
    digits.remove_prefix(1);
    negative = true;
  }
  if (digits.empty()) return std::nullopt;
  // Without this loop "+-5" would lose its plus and from_chars would then read -5 for a signed
  // type.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Takes the minus back in: for "-12" the digits are "12", so the view starts at 3 - 2 - 1 = 0.
  // Parsing with the sign also lets the lowest value of the type through, whose digits alone would
  // overflow.
  std::string_view number = negative ? field.substr(field.size() - digits.size() - 1) : digits;
  Integer value{};
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

constexpr std::string_view kCgroupPrefix = ",cgroup,";

// Takes an unsigned char because a signed one would make bytes from 0x80 up negative, and so count
// them as control bytes. '%' is included so that a literal one in a path survives the round trip.
bool escaped(unsigned char c) { return c == '%' || c == ',' || c < 0x20 || c == 0x7f; }

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

constexpr std::string_view kDestinationPrefix = ",destination,";

// An address or host name as a destination line carries it: what a resolver could put in
// a name (letters, digits, '-', '.', '_', ':' of addresses) and nothing that splits fields.
bool plainHostText(std::string_view text) {
  for (char c : text) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == ':';
    if (!fine) return false;
  }
  return true;
}

}  // namespace

// Address and name are written as they are, with no escaping: a comma in either would add a field
// and make parseDestinationLine refuse the line.
std::string destinationLine(std::int32_t pid, const DestinationBytes& destination) {
  std::string line(kDestinationPrefix);
  line += std::to_string(pid);
  line += ',';
  line += std::to_string(destination.bytesIn);
  line += ',';
  line += std::to_string(destination.bytesOut);
  line += ',';
  line += destination.address;
  line += ',';
  line += destination.name;
  return line;
}

std::optional<std::pair<std::int32_t, DestinationBytes>> parseDestinationLine(std::string_view line) {
  if (!line.starts_with(kDestinationPrefix)) return std::nullopt;
  line.remove_prefix(kDestinationPrefix.size());
  std::vector<std::string_view> fields = splitFields(line);
  // An empty name still counts, since splitFields keeps the empty field after the last comma:
  // "7,10,20,::1," has five.
  if (fields.size() != 5) return std::nullopt;
  auto pid = parseDecimal<std::int32_t>(fields[0]);
  auto bytesIn = parseDecimal<std::uint64_t>(fields[1]);
  auto bytesOut = parseDecimal<std::uint64_t>(fields[2]);
  if (!pid || *pid <= 0 || !bytesIn || !bytesOut) return std::nullopt;
  // An address holds a '.' or a ':', so it never reads as a counter.
  const std::string_view address = fields[3];
  // parseRow looks for counters in the last two fields, not counting one empty field at the end.
  // The address is the last of these when the name is empty and the last but one otherwise, so it
  // stops the line from passing as a row.
  if (address.empty() || address.size() > 45 || !plainHostText(address) ||
      address.find_first_of(".:") == std::string_view::npos) {
    return std::nullopt;
  }
  if (fields[4].size() > 253 || !plainHostText(fields[4])) return std::nullopt;
  return std::pair{*pid, DestinationBytes{std::string(address), std::string(fields[4]), *bytesIn, *bytesOut}};
}

std::string cgroupLine(std::int32_t pid, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line(kCgroupPrefix);
  line += std::to_string(pid);
  line += ',';
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // A comma, byte 0x2C, becomes "%2C": the high four bits give '2' and the low four give 'C'.
    if (escaped(byte)) {
      line += '%';
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0f];
    } else {
      line += c;
    }
  }
  return line;
}

std::optional<std::pair<std::int32_t, std::string>> parseCgroupLine(std::string_view line) {
  if (!line.starts_with(kCgroupPrefix)) return std::nullopt;
  line.remove_prefix(kCgroupPrefix.size());
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto pid = parseDecimal<std::int32_t>(line.substr(0, comma));
  std::string_view text = line.substr(comma + 1);
  if (!pid || *pid <= 0 || !text.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // cgroupLine escapes these bytes, so a raw one means the line is not in its format.
    if (byte == ',' || byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (byte != '%') {
      path += text[at];
      continue;
    }
    // Both hex digits must lie inside the text: "%2" at the end is refused here, before the reads
    // below.
    if (at + 2 >= text.size()) return std::nullopt;
    auto high = hexDigit(text[at + 1]);
    auto low = hexDigit(text[at + 2]);
    if (!high || !low) return std::nullopt;
    // For "%2C" this is 2 * 16 + 12 = 44, the comma. The decoded byte is not examined again, so
    // "%2541" gives "%41" and not "A".
    path += static_cast<char>(*high << 4 | *low);
    at += 2;
  }
  return std::pair{*pid, std::move(path)};
}

std::optional<ProcessSample> parseRow(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  // The tool ends every row with a comma: drop that one empty field, no more.
  if (fields.back().empty()) fields.pop_back();
  if (fields.size() < 3) return std::nullopt;

  // Counting from the right leaves commas in the name alone: "a,b.12,5,6," has 5 bytes in, 6 out
  // and the label "a,b.12".
  auto bytesOut = parseDecimal<std::uint64_t>(fields[fields.size() - 1]);
  auto bytesIn = parseDecimal<std::uint64_t>(fields[fields.size() - 2]);
  if (!bytesIn || !bytesOut) return std::nullopt;

  // A process name may itself contain commas: the label is everything before the counters.
  std::string_view label = line.substr(0, fields[fields.size() - 2].data() - line.data() - 1);

  // The last dot is the one before the pid, as a name may hold dots itself: "a.b.12" is process
  // "a.b" with pid 12.
  std::size_t dot = label.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto pid = parseDecimal<std::int32_t>(label.substr(dot + 1));
  if (!pid) return std::nullopt;

  return ProcessSample{*pid, std::string(label.substr(0, dot)), *bytesIn, *bytesOut, std::nullopt};
}

SampleBlock parseBlock(const std::vector<std::string>& lines) {
  SampleBlock samples;
  std::map<std::int32_t, std::string> cgroups;
  std::map<std::int32_t, std::vector<DestinationBytes>> destinations;
  for (const std::string& line : lines) {
    if (auto destination = parseDestinationLine(line)) {
      destinations[destination->first].push_back(std::move(destination->second));
    } else if (auto cgroup = parseCgroupLine(line)) {
      // A later cgroup line for the same pid replaces the earlier one, while destination lines add
      // up.
      cgroups.insert_or_assign(cgroup->first, std::move(cgroup->second));
    } else if (auto sample = parseRow(line)) {
      samples.push_back(std::move(*sample));
    }
  }
  // Joining waits until the whole block is read, so extra lines may stand before or after their
  // row. Those whose pid has no row are dropped.
  for (ProcessSample& sample : samples) {
    if (auto cgroup = cgroups.find(sample.pid); cgroup != cgroups.end()) sample.cgroup = cgroup->second;
    if (auto found = destinations.find(sample.pid); found != destinations.end()) {
      // Moved out and erased, so that if a pid has two rows only the first gets the destinations
      // and their bytes are not counted twice. The cgroup path is copied to both.
      sample.destinations = std::move(found->second);
      destinations.erase(found);
    }
  }
  return samples;
}

}  // namespace vantry::NettopParser
