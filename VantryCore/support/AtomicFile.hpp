// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantry {

// Writes `contents` to `path` atomically: parent folders are created first (mode 0700),
// then a temporary file in the same folder is written, synced and renamed over the old
// file. The file gets `mode` (by default readable and writable by the owner only).
// Throws std::system_error (the operating system's file error) on failure; the old file,
// if any, is then untouched and no temporary file remains.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0600);

// Creates `folder` and any missing parents, each new one with mode 0700. Throws
// std::system_error when a component cannot be created or is not a folder.
void createFolders(const std::filesystem::path& folder);

// Reads the whole file. Throws std::system_error when it cannot be opened or read.
std::string readFile(const std::filesystem::path& path);

// When the file was last written; absent when it is missing or cannot be looked at.
std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path);

}  // namespace vantry
