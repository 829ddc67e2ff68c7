#include <windows.h>

#include "file_sync.h"

namespace keycardd {

void sync_file(const std::filesystem::path& path) noexcept {
    // FlushFileBuffers needs a handle that may write.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(file);
    CloseHandle(file);
}

} // namespace keycardd
