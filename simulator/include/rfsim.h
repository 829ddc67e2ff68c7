// The RF reader simulator: plays the reader's side of the frame protocol on a
// pseudo-terminal, so the reader link library is tested on the path it ships
// with. Used in-process by the tests and by the rfreader-sim program.
//
// The reader's RF field holds at most one virtual tag (rfsim_field.h); the
// tag models and their memory layouts are in rfsim_tags.h, the status bytes
// in rfsim_status.h. A test puts a tag in a running server's field with
// server.field().insert(...) and looks at it with server.field().get<T>().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rfsim_faults.h"
#include "rfsim_field.h"
#include "rfsim_pacing.h"
#include "rfsim_status.h"

namespace rfsim {

// Incremental request parser: '~', 4 command digits, 2 length digits, the
// payload, 2 checksum digits, CR. Characters before '~' are ignored; a '~'
// restarts the frame.
class RequestParser {
  public:
    enum class Outcome { more, request, bad };
    // Feeds one character. On Outcome::request, request() holds the frame.
    Outcome feed(char c);
    const Request& request() const { return request_; }

  private:
    bool in_frame_ = false;
    std::string body_;
    Request request_;
};

// Ways the simulated reader can misbehave, for tests of the reply parser.
struct Faults {
    bool silent = false;                  // never answer
    std::string noise_before;             // characters sent before the reply frame
    bool restart = false;                 // start a frame, then restart it with a second '~'
    bool bad_checksum = false;            // checksum off by one
    bool stray_char = false;              // one extra character after the checksum
    bool stray_pair = false;              // two extra characters after the checksum
    bool lower_case_data = false;         // data digits in lower case (summed as sent)
    bool lower_case_checksum = false;     // checksum digits in lower case
    int extra_data = 0;                   // this many more data bytes than the model gives
    bool no_cr = false;                   // never send the closing CR
    bool babble = false;                  // keep sending characters without a frame
    bool babble_frames = false;           // keep starting frames and abandoning them with CR
    std::optional<std::string> raw_reply; // send exactly these bytes instead of a reply
};

// Renders a reply frame: '~', byte 0 (00), status, data length in hex
// characters, data, checksum over those characters, CR; faults applied.
std::string render_reply(const Reply& reply, const Faults& faults);

// The reader's behaviour: control commands, and tag commands answered by the
// tag in its RF field (or first offered to an optional tag handler).
// turn_off (0x26) switches the field off: the tag loses its login. Tag
// commands switch it on again by themselves, as the reader powers the tag for
// each command; field_on() reports the last turn_on or turn_off.
class Reader {
  public:
    Reader();
    virtual ~Reader() = default;

    // Answers one request.
    virtual Reply handle(const Request& request);

    // The three bytes readersta returns.
    void set_state_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c);
    bool field_on() const { return field_on_; }
    int beeps() const { return beeps_; }

    // The RF field and its tag.
    Field& field() { return field_; }

    // Tag commands are first offered here; when the handler returns nullopt
    // (or there is none) the field answers them. Set it before serving.
    using TagHandler = std::function<std::optional<Reply>(const Request&)>;
    void set_tag_handler(TagHandler handler) { tag_handler_ = std::move(handler); }

  private:
    std::uint8_t state_[3] = {0x05, 0x01, 0x02};
    std::atomic<bool> field_on_{true};
    std::atomic<int> beeps_{0};
    TagHandler tag_handler_;
    Field field_;
};

// Serves a Reader on a new pseudo-terminal from a background thread.
class PtyServer {
  public:
    // Opens the pseudo-terminal and starts serving. Throws std::runtime_error
    // when no pseudo-terminal can be had.
    explicit PtyServer(std::shared_ptr<Reader> reader = std::make_shared<Reader>());
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The slave side's path: what a client opens.
    const std::string& slave_path() const { return slave_path_; }

    void set_faults(const Faults& faults);
    // Paces the line at `baud` (rfsim_pacing.h), or not at all with 0 (the
    // default). Throws std::invalid_argument for a rate out of range.
    void set_pacing(long baud);
    // Puts seeded faults on the line (rfsim_faults.h), or takes them off with
    // null. The caller keeps the pointer to read the faults' counts.
    void set_line_faults(std::shared_ptr<LineFaults> faults);
    // Each complete request received, as raw bytes ('~' to CR). With line
    // faults set, these are the bytes as the faults left them.
    std::vector<std::string> requests() const;
    void clear_requests();
    // Every byte received, frames or not (after any line faults).
    std::string received() const;
    Reader& reader() { return *reader_; }
    // The reader's RF field: put tags in, take them out, look at them.
    Field& field() { return reader_->field(); }

  private:
    void serve();
    void send(const std::string& bytes);

    std::shared_ptr<Reader> reader_;
    int master_ = -1;
    int slave_keepalive_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    mutable std::mutex mutex_;
    Faults faults_;
    std::vector<std::string> requests_;
    std::string received_;
    LinePacing pacing_;
    std::shared_ptr<LineFaults> line_faults_; // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs one line of the control protocol on a field and returns the answer
// line (without a newline):
//   load FILE   puts the tag of FILE into the field (saved back to FILE);
//               a broken file empties the field and answers "error: ..."
//   remove      takes the tag out
//   show        names the tag in the field
// Answers start with "ok" or "error:".
std::string run_control_command(Field& field, std::string_view line);

// Serves the control protocol on a Unix stream socket from a background
// thread: each connection sends one command line and gets one answer line.
class ControlServer {
  public:
    // Listens at `path`, replacing a stale socket there; any other file at
    // `path` is left alone and makes it throw std::runtime_error.
    ControlServer(const std::filesystem::path& path, Field& field);
    // Stops serving and removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

  private:
    void serve();

    std::filesystem::path path_;
    Field& field_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends one command line to a control socket and returns the answer line.
// Throws std::runtime_error when the socket cannot be reached.
std::string send_control_command(const std::filesystem::path& path, std::string_view line);

} // namespace rfsim
