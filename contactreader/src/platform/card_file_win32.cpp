// Win32 implementation of the card-file services.
#include "card_file.h"

#include <windows.h>

namespace mwic::platform {

namespace {

// Closes a file handle when it goes out of scope.
class FileHandle {
  public:
    // CreateFileA returns INVALID_HANDLE_VALUE on failure, which is the empty state here, so a
    // failed open is never closed.
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool reset() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        // As with the POSIX Fd, the handle is cleared first so it is never closed twice. The
        // result lets replace_file see a failed close.
        return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_;
};

// SRWLOCK_INIT is a constant initialiser, so the lock is usable before any constructor runs.
// Exclusive SRW locks are not recursive.
SRWLOCK library_lock = SRWLOCK_INIT;

} // namespace

ReadResult read_file(const std::string& path, std::string& contents) {
    // The share flags let another process read, write, delete or rename the image while it is open
    // here, so a concurrent replace_file is not blocked by a reader.
    FileHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::missing
                                                                              : ReadResult::failed;
    }
    LARGE_INTEGER size{};
    // The size is checked before reading: a file over kMaxImageBytes fails without being read.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<unsigned long long>(size.QuadPart) > kMaxImageBytes) {
        return ReadResult::failed;
    }
    // The buffer takes the size reported above. The loop stops when it is full or when ReadFile
    // returns 0 bytes because the file shrank, and resize trims the rest. Bytes added after the
    // size was read are not read.
    contents.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < contents.size()) {
        DWORD got = 0;
        if (!ReadFile(file.get(), contents.data() + done,
                      static_cast<DWORD>(contents.size() - done), &got, nullptr)) {
            return ReadResult::failed;
        }
        if (got == 0) break;
        done += got;
    }
    contents.resize(done);
    return ReadResult::ok;
}

bool replace_file(const std::string& path, std::string_view contents) {
    const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    {
        // Share mode 0 lets nobody else open the temporary file while it is written. CREATE_ALWAYS
        // truncates a leftover with the same process id.
        FileHandle file(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return false;
        bool written = true;
        std::size_t done = 0;
        // WriteFile may take only part of the buffer, so the loop continues from the count it
        // reports until all is written or a call fails.
        while (written && done < contents.size()) {
            DWORD put = 0;
            written = WriteFile(file.get(), contents.data() + done,
                                static_cast<DWORD>(contents.size() - done), &put, nullptr) != 0;
            done += put;
        }
        // FlushFileBuffers puts the data on the disk before the rename, the role fsync plays on
        // POSIX.
        written = written && FlushFileBuffers(file.get()) != 0;
        if (!file.reset() || !written) {
            DeleteFileA(temp.c_str());
            return false;
        }
    }
    // The write-through flag makes the rename itself durable before it returns.
    if (!MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The temporary file is removed; path still holds the old image.
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

ReadResult stamp_file(const std::string& path, FileStamp& stamp) {
    // FILE_READ_ATTRIBUTES is enough for GetFileInformationByHandle and needs no read access to
    // the contents.
    FileHandle file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::missing
                                                                              : ReadResult::failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ReadResult::failed;
    }
    stamp.device = info.dwVolumeSerialNumber;
    // The two 32-bit halves make one 64-bit index; for example high 1 and low 2 give 4294967298.
    stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks, so 3 ticks give 300 ns. now_ns uses the same count, so
    // the two compare directly.
    stamp.mtime_ns = static_cast<std::int64_t>(ticks) * 100;
    return ReadResult::ok;
}

std::int64_t now_ns() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) * 100;
}

bool file_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string default_card_path() {
    char folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempPathA returns 0 on failure and a length of at least the buffer size when the buffer
    // is too small; both fall back to ".\\".
    std::string path = length > 0 && length < sizeof folder ? std::string(folder, length) : ".\\";
    // A separator is appended only when the path does not already end in one.
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path + "mwic_32.card.json";
}

GlobalLock::GlobalLock() {
    AcquireSRWLockExclusive(&library_lock);
}
GlobalLock::~GlobalLock() {
    ReleaseSRWLockExclusive(&library_lock);
}

} // namespace mwic::platform
