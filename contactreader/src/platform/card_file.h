// Platform services of the virtual reader: reading and atomically replacing
// the card image file, its default location, and the library-wide lock.
//
// One implementation per platform (card_file_posix.cpp, card_file_win32.cpp),
// chosen by the build. Card and image code never include an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mwic::platform {

// Largest card image read; a bigger file is not a card image.
inline constexpr std::size_t kMaxImageBytes = 1 << 20;

enum class ReadResult { ok, missing, failed };

// Reads a whole file of at most kMaxImageBytes into contents. missing: no
// file at path; failed: it cannot be opened or read, or it is too big.
ReadResult read_file(const std::string& path, std::string& contents);

// Replaces the file at path with contents so that a crash at any moment
// leaves either the old file or the new one: writes a temporary file
// "<path>.<process id>.tmp" in the same folder, flushes it to the disk,
// renames it over path and flushes the folder. Returns false (and removes
// the temporary file) when a step up to the rename failed; the old file is
// then unchanged. A killed process may leave its temporary file behind; it is
// never read and the next write of that process id replaces it.
bool replace_file(const std::string& path, std::string_view contents);

// What tells one version of a file from another without reading it: device,
// inode (Windows: volume serial and file index), size and modification time
// in nanoseconds on the clock of now_ns().
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// One stat of the file at path. missing: no file there; failed: anything
// else that is not a readable regular file.
ReadResult stamp_file(const std::string& path, FileStamp& stamp);

// The current time on the clock of file modification times, in nanoseconds.
std::int64_t now_ns();

// Whether a file (or anything else) exists at path.
bool file_exists(const std::string& path);

// The card image used when MWIC_CARD is not set:
// POSIX: $XDG_RUNTIME_DIR/mwic_32.card.json, or /tmp/mwic_32-<uid>.card.json
// without XDG_RUNTIME_DIR; Windows: %TEMP%\mwic_32.card.json.
std::string default_card_path();

// Serialises the library's exports: held for the whole of each call.
class GlobalLock {
  public:
    GlobalLock();
    ~GlobalLock();
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
};

} // namespace mwic::platform
