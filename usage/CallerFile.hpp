// Reading back the files named on the tool's command line. The tool may carry
// cap_dac_read_search, which lets it read any file on the machine; the files it keeps for
// its reader (socket credits, the committed-block receipt) are always its own user's, so
// it reads a named file only when that user owns it. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantry::usage {

// The text of `path` when it is a regular file owned by the user who runs this program (by
// anyone when that is root), reached without following a link in its last part; absent
// when it is missing, unreadable, not a regular file or another user's.
std::optional<std::string> readCallersFile(const std::filesystem::path& path);

}  // namespace vantry::usage
