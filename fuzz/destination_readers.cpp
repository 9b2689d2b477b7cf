// Feeds arbitrary bytes to the DNS answer, ClientHello and QUIC Initial readers (which
// must not crash) and to the destination line parser. Every name a reader gives back is
// non-empty and free of field separators, and a destination line that parses writes back
// to one that parses the same and is never a row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "destinations/ClientHello.hpp"
#include "destinations/DnsAnswers.hpp"
#include "destinations/QuicInitial.hpp"
#include "sampling/NettopParser.hpp"

namespace {

void checkName(const std::string& name) {
  if (name.empty() || name.find_first_of(", \n%") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  for (const vantry::NamedAddress& named : vantry::DnsAnswers::parse(bytes)) {
    checkName(named.name);
    checkName(named.address);
  }
  for (std::size_t cut : {size, size / 2}) {
    auto scan = vantry::ClientHello::fromRecords(bytes.first(cut));
    if (auto* name = std::get_if<vantry::ClientHello::ServerName>(&scan)) checkName(name->name);
    scan = vantry::ClientHello::fromHandshake(bytes.first(cut));
    if (auto* name = std::get_if<vantry::ClientHello::ServerName>(&scan)) checkName(name->name);
  }
  vantry::QuicHello quic;
  auto scan = quic.add(bytes);
  if (auto* name = std::get_if<vantry::ClientHello::ServerName>(&scan)) checkName(name->name);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = vantry::NettopParser::parseDestinationLine(text)) {
    std::string written = vantry::NettopParser::destinationLine(line->first, line->second);
    if (vantry::NettopParser::parseDestinationLine(written) != line) std::abort();
    if (vantry::NettopParser::parseRow(written)) std::abort();
  }
  return 0;
}
