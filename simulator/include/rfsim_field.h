// The reader's RF field, holding at most one virtual tag, and tag files.
//
// Tests reach the field of a running server with PtyServer::field():
//
//   rfsim::PtyServer server;
//   auto& field = server.field();
//   field.insert(rfsim::Em4150({0x1A, 0x2B, 0x3C, 0x4D}, password));
//   ... exchange frames with the server ...
//   auto tag = field.get<rfsim::Em4150>();           // a snapshot, or nullopt
//   EXPECT_EQ(tag->word(3), (rfsim::Bytes4{1, 2, 3, 4}));
//   field.modify<rfsim::Em4150>([](rfsim::Em4150& t) { t.word(5)[1] ^= 0xFF; });
//   field.remove();
//
// Every member is safe to call from any thread while the server runs.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rfsim_tags.h"

namespace rfsim {

// A tag file that cannot be read, parsed or written. what() names the file
// (when there is one) and the reason.
class TagFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the JSON text of a tag file. Omitted fields take factory defaults.
// Throws TagFileError with the reason.
Tag parse_tag(std::string_view json);
// The full JSON form of a tag (every field written), ending in a newline.
std::string tag_to_json(const Tag& tag);
// Reads and parses a tag file. Throws TagFileError.
Tag load_tag_file(const std::filesystem::path& file);
// Writes a tag file by atomic replace: a temporary file in the same folder,
// flushed to disk, renamed over `file`, then the folder flushed. A crash
// leaves the old or the new file, never a mix. Throws TagFileError.
void save_tag_file(const std::filesystem::path& file, const Tag& tag);

class Field {
  public:
    using Log = std::function<void(const std::string&)>;

    // An empty field; log lines go to standard error.
    Field();
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    // Puts `tag` into the field in place of any other, as if it had just been
    // brought to the reader (no login). It is kept in memory only.
    void insert(Tag tag);
    // Puts the tag of a tag file into the field; from then on every change
    // to its memory is saved back to that file. On a TagFileError the field
    // is left as it was.
    void load(const std::filesystem::path& file);
    // Takes the tag out: the field is empty.
    void remove();
    bool empty() const;
    // The file the tag is saved to, if it came from one.
    std::optional<std::filesystem::path> file() const;
    // A copy of the tag in the field.
    std::optional<Tag> tag() const;
    // A copy of the tag when it is a T, else nullopt.
    template <class T> std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        if (tag_ && std::holds_alternative<T>(*tag_)) return std::get<T>(*tag_);
        return std::nullopt;
    }
    // Runs change(T&) on the tag in the field when it is a T, with the server
    // held off, and saves the tag to its file if its memory changed. Returns
    // false when there is no T in the field. A failed save throws
    // TagFileError and leaves the tag as it was.
    template <class T, class F> bool modify(F&& change) {
        std::lock_guard lock(mutex_);
        if (!tag_ || !std::holds_alternative<T>(*tag_)) return false;
        Tag next = *tag_;
        change(std::get<T>(next));
        store(next);
        *tag_ = std::move(next);
        return true;
    }
    // The tag's description, e.g. "em4150 serial 1A2B3C4D", or "empty".
    std::string describe() const;

    // Answers a tag command; nullopt when `request.code` is no tag command.
    // A command for a tag family that is not in the field gets no_tag. When
    // the command changed the tag's memory and the tag has a file, the file
    // is saved first; if that fails the tag is left as it was and the reply
    // is store_failed. Data past kMaxReplyData bytes is cut off.
    std::optional<Reply> handle(const Request& request);
    // The reader switched the RF field off: the tag loses its login and any
    // remembered password.
    void power_cycle();
    // Where log lines go (a tag loaded, a failed save, a broken tag file).
    void set_log(Log log);
    // Writes a line to the log.
    void log(const std::string& line) const;

  private:
    void store(const Tag& next); // saves when next's memory differs; caller holds mutex_
    void write_log(const std::string& line) const; // caller holds mutex_

    mutable std::mutex mutex_;
    std::optional<Tag> tag_;
    std::optional<std::filesystem::path> file_;
    Log log_;
};

} // namespace rfsim
