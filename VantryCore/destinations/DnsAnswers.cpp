/*
 * Turns one DNS response into pairs of address and name, where the name is the one the question
 * asked for, even if the address belongs to an alias. parse checks the header, reads the question,
 * gathers the answer records, follows their CNAMEs from the asked name, and then collects the A
 * and AAAA records those names own. Reader checks bounds as it goes, and the offset passed by
 * reference moves to the next field, so the reads must keep the message's order. A header,
 * question or record that cannot be read gives an empty list, not a partial one.
 */
#include "destinations/DnsAnswers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <set>

namespace vantry::DnsAnswers {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassInternet = 1;
constexpr std::size_t kMaxAddresses = 64;
constexpr std::size_t kMaxNameLength = 253;

class Reader {
 public:
  // Keeps only a view, so the message must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

  // High byte first: 0x01 0x2c reads as 300. On a short message `at` stays where it was.
  std::optional<std::uint16_t> u16(std::size_t& at) const {
    if (at + 2 > message_.size()) return std::nullopt;
    std::uint16_t value = static_cast<std::uint16_t>(message_[at] << 8 | message_[at + 1]);
    at += 2;
    return value;
  }

  // A possibly compressed name starting at `at`, which moves past it (past the first
  // pointer, for a compressed one). Pointers may only lead backwards, which also rules
  // out loops.
  std::optional<std::string> name(std::size_t& at) const {
    std::string text;
    std::size_t cursor = at;
    // Where the caller goes on reading: just behind the first pointer, however many more are
    // followed.
    std::optional<std::size_t> resume;
    std::size_t limit = cursor;  // a pointer must lead before every earlier one
    while (true) {
      if (cursor >= message_.size()) return std::nullopt;
      const std::uint8_t length = message_[cursor];
      if ((length & 0xc0) == 0xc0) {
        if (cursor + 1 >= message_.size()) return std::nullopt;
        // The low 14 bits are an offset from the start of the message: 0xc0 0x0c leads to 12, the
        // first byte after the header.
        const std::size_t target = static_cast<std::size_t>((length & 0x3f) << 8 | message_[cursor + 1]);
        if (!resume) resume = cursor + 2;
        if (target >= limit) return std::nullopt;
        limit = target;
        cursor = target;
        continue;
      }
      if ((length & 0xc0) != 0) return std::nullopt;  // the extended label types are unused
      if (length == 0) {
        at = resume ? *resume : cursor + 1;
        return text;
      }
      if (cursor + 1 + length > message_.size()) return std::nullopt;
      if (!text.empty()) text += '.';
      for (std::size_t i = 0; i < length; ++i) {
        // DNS names compare without regard to case, so lowering them here lets parse match owners
        // and targets as plain strings.
        char c = static_cast<char>(message_[cursor + 1 + i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        text += c;
      }
      if (text.size() > kMaxNameLength) return std::nullopt;
      cursor += 1 + length;
    }
  }

  // Checks no bounds itself; the range must already be known to fit, as readRecord ensures for a
  // record's data.
  std::span<const std::uint8_t> bytes(std::size_t at, std::size_t count) const {
    return message_.subspan(at, count);
  }
  std::size_t size() const { return message_.size(); }

 private:
  std::span<const std::uint8_t> message_;
};

// The data is kept as an offset, not as a copy, because a CNAME target may be compressed and point
// elsewhere in the message.
struct Record {
  std::string owner;
  std::uint16_t type = 0;
  std::uint16_t recordClass = 0;
  std::size_t dataAt = 0;
  std::uint16_t dataLength = 0;
};

// On success `at` stands behind the record's data whatever its type, so types of no interest are
// stepped over by their length.
std::optional<Record> readRecord(const Reader& reader, std::size_t& at) {
  Record record;
  auto owner = reader.name(at);
  if (!owner) return std::nullopt;
  record.owner = std::move(*owner);
  auto type = reader.u16(at);
  auto recordClass = reader.u16(at);
  if (!type || !recordClass) return std::nullopt;
  if (at + 4 > reader.size()) return std::nullopt;  // the time to live
  at += 4;
  auto length = reader.u16(at);
  if (!length || at + *length > reader.size()) return std::nullopt;
  record.type = *type;
  record.recordClass = *recordClass;
  record.dataAt = at;
  record.dataLength = *length;
  at += *length;
  return record;
}

// A host name as the usage stream carries it (letters, digits, '-', '.', '_'): its reader
// drops a destination line with anything else, and the bytes to the address with it.
bool printable(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!fine) return false;
  }
  return true;
}

}  // namespace

std::vector<NamedAddress> parse(std::span<const std::uint8_t> message) {
  const Reader reader(message);
  std::size_t at = 0;
  auto id = reader.u16(at);
  auto flags = reader.u16(at);
  auto questions = reader.u16(at);
  auto answers = reader.u16(at);
  // The last two reads only step over the counts of the authority and additional sections, which
  // are not read.
  if (!id || !flags || !questions || !answers || !reader.u16(at) || !reader.u16(at)) return {};
  // Flags of 0x8180 give a response with opcode 0 and rcode 0 and go on; 0x8183 carries rcode 3
  // and ends here.
  const bool response = (*flags & 0x8000) != 0;
  const unsigned opcode = (*flags >> 11) & 0x0f;
  const unsigned rcode = *flags & 0x0f;
  if (!response || opcode != 0 || rcode != 0 || *questions != 1) return {};

  auto asked = reader.name(at);
  if (!asked || !printable(*asked) || !reader.u16(at) || !reader.u16(at)) return {};

  std::vector<Record> records;
  for (unsigned n = 0; n < *answers; ++n) {
    auto record = readRecord(reader, at);
    if (!record) return {};
    if (record->recordClass == kClassInternet) records.push_back(std::move(*record));
  }

  // The names that stand for the question's: the name itself and every CNAME target
  // reached from it, in whatever order the records come.
  std::set<std::string> aliases{*asked};
  // Passes repeat until one adds nothing. If b to c is listed before a to b and a was asked, the
  // first pass adds b, the second c, and the third ends it. CNAMEs that form a circle end too,
  // since a known name does not count as growth.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Record& record : records) {
      if (record.type != kTypeCname || !aliases.contains(record.owner)) continue;
      std::size_t dataAt = record.dataAt;
      auto target = reader.name(dataAt);
      // The name's own bytes must end within the record's data, though a pointer in it may lead
      // outside.
      if (!target || dataAt > record.dataAt + record.dataLength) return {};
      if (aliases.insert(*target).second) grew = true;
    }
  }

  std::vector<NamedAddress> found;
  for (const Record& record : records) {
    if (!aliases.contains(record.owner)) continue;
    const int family = record.type == kTypeA ? AF_INET : record.type == kTypeAaaa ? AF_INET6 : 0;
    const std::size_t expected = record.type == kTypeA ? 4 : 16;
    // Other types have family 0 and are skipped, as is an address of the wrong length, so
    // inet_ntop gets exactly the 4 or 16 bytes it reads.
    if (family == 0 || record.dataLength != expected) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, reader.bytes(record.dataAt, expected).data(), text, sizeof text)) continue;
    NamedAddress named{text, *asked};
    // A linear search is enough because the list stops at kMaxAddresses.
    if (std::find(found.begin(), found.end(), named) != found.end()) continue;
    found.push_back(std::move(named));
    if (found.size() == kMaxAddresses) break;
  }
  return found;
}

}  // namespace vantry::DnsAnswers
