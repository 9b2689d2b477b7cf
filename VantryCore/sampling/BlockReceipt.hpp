// Which block of which usage tool run a stream line or a commit stands for. The tool
// numbers its blocks and names its run with a line inside each block; the companion,
// once a block's usage is in the store, saves that block's receipt in a small file, and
// a later run of the tool resumes its counting from the block that file names, so what
// was reported but never stored is reported again. Values and pure helpers; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

struct BlockReceipt {
  std::string run;             // the tool run's name: 1 to 32 lowercase hex digits
  std::uint64_t sequence = 0;  // the block's number in that run, from 1

  bool operator==(const BlockReceipt&) const = default;

  // The stream line, ",block,<run>,<sequence>,": not a row to readers that do not know it.
  static constexpr std::string_view kLinePrefix = ",block,";
  std::string line() const;
  // The receipt a stream line carries; absent for any other line.
  static std::optional<BlockReceipt> fromLine(std::string_view line);
  // A new run name, random.
  static std::string newRun();
};

// The file in which the companion keeps the receipt of the last block it has stored.
class CommittedBlockFile {
 public:
  explicit CommittedBlockFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The saved receipt; absent when the file is missing or unreadable.
  std::optional<BlockReceipt> load() const;
  // Replaces the file atomically. Throws std::system_error when it cannot be written.
  void save(const BlockReceipt& receipt) const;

  static std::string format(const BlockReceipt& receipt);
  static std::optional<BlockReceipt> parse(std::string_view text);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantry
