/*
 * Opens the file read-only, asks fsync to flush it, and closes it; a failed open just returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include "file_sync.h"

namespace keycardd {

void sync_file(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace keycardd
