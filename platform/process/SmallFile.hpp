// Reading of the small text files process information comes from (procfs entries,
// desktop entries, Flatpak instance files). Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vantry {

enum class FileKind { any, regularOnly };

// The whole file when it has at most `limit` bytes; absent on any failure. The file is
// opened non-blocking, and with `regularOnly` checked to be a regular file first, so a
// FIFO planted where a file is expected cannot stall the caller.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit, FileKind kind);

// A /proc file of any size a process may have (its environment and command line
// included); absent when it cannot be read, for example because the process ended.
inline std::optional<std::string> readProcFile(const std::string& path) {
  return readSmallFile(path, std::size_t{16} << 20, FileKind::any);
}

}  // namespace vantry
