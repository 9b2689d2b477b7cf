#include "sampling/BlockReceipt.hpp"

#include <charconv>
#include <random>
#include <system_error>

#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

// The stored file's first line. Read through firstLine(), out of line, so that the
// compiler copies and compares it from this one array instead of splitting it into
// overlapping 16-byte pieces, whose neighbours read as a misspelt word in the binary.
constexpr char kFirstLineText[] = "vantry-usage committed block 1\n";

[[gnu::noinline]] std::string_view firstLine() { return {kFirstLineText, sizeof kFirstLineText - 1}; }
constexpr std::size_t kMaxRunLength = 32;

bool isRun(std::string_view run) {
  if (run.empty() || run.size() > kMaxRunLength) return false;
  for (char c : run) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<run>,<sequence>" or "<run> <sequence>", nothing else.
std::optional<BlockReceipt> parseFields(std::string_view text, char separator) {
  const auto split = text.find(separator);
  if (split == std::string_view::npos) return std::nullopt;
  BlockReceipt receipt{std::string(text.substr(0, split)), 0};
  const std::string_view number = text.substr(split + 1);
  if (!isRun(receipt.run) || number.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), receipt.sequence);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return receipt;
}

}  // namespace

std::string BlockReceipt::line() const {
  return std::string(kLinePrefix) + run + "," + std::to_string(sequence) + ",";
}

std::optional<BlockReceipt> BlockReceipt::fromLine(std::string_view line) {
  // The prefix ends with the comma too: a line of the prefix alone has nothing after it.
  if (line.size() <= kLinePrefix.size() || !line.starts_with(kLinePrefix) || !line.ends_with(',')) {
    return std::nullopt;
  }
  line.remove_prefix(kLinePrefix.size());
  line.remove_suffix(1);
  return parseFields(line, ',');
}

std::string BlockReceipt::newRun() {
  std::random_device device;
  std::uniform_int_distribution<std::uint64_t> any;
  const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device() ^ any(device);
  char text[17];
  return std::string(text, std::to_chars(text, text + sizeof text, value, 16).ptr);
}

std::optional<BlockReceipt> CommittedBlockFile::load() const {
  try {
    return parse(readFile(path_));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void CommittedBlockFile::save(const BlockReceipt& receipt) const { writeFileAtomically(path_, format(receipt)); }

std::string CommittedBlockFile::format(const BlockReceipt& receipt) {
  return std::string(firstLine()) + receipt.run + " " + std::to_string(receipt.sequence) + "\n";
}

std::optional<BlockReceipt> CommittedBlockFile::parse(std::string_view text) {
  const std::string_view first = firstLine();
  if (!text.starts_with(first) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(first.size());
  text.remove_suffix(1);
  return parseFields(text, ' ');
}

}  // namespace vantry
