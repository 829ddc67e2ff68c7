// Making a written file durable before the journal relies on it. One file per
// platform implements it (file_sync_posix.cpp, file_sync_win32.cpp).
#pragma once

#include <filesystem>

namespace keycardd {

/// Asks the system to put the contents of the file at `path` on the disk
/// (fsync; FlushFileBuffers). Best effort: a file that cannot be opened is
/// left as it is.
void sync_file(const std::filesystem::path& path) noexcept;

} // namespace keycardd
