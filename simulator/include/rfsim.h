// The RF reader simulator: plays the reader's side of the frame protocol on a
// pseudo-terminal, so the reader link library is tested on the path it ships
// with. Used in-process by the tests and by the rfreader-sim program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rfsim {

// Reader status bytes the simulated reader answers with. 0 is success; none
// of them is 34, the value the library reports for a failed frame.
namespace status {
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t no_tag = 0x01;          // no tag (of that kind) in the field
inline constexpr std::uint8_t wrong_password = 0x02;  // password refused
inline constexpr std::uint8_t write_refused = 0x03;   // word/block write-protected or not logged in
inline constexpr std::uint8_t out_of_range = 0x04;    // address, word or count outside the tag
inline constexpr std::uint8_t bad_request = 0x10;     // malformed request or wrong checksum
inline constexpr std::uint8_t unknown_command = 0x11; // command code not known
inline constexpr std::uint8_t bad_payload = 0x12;     // payload of the wrong length or form
} // namespace status

// A request frame as the reader receives it.
struct Request {
    std::uint16_t code = 0;
    std::string payload; // the payload characters
};

// What the reader answers: a status byte and data bytes.
struct Reply {
    std::uint8_t status = status::ok;
    std::vector<std::uint8_t> data;
};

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

// The reader's behaviour: control commands, and tag commands handed to an
// optional tag handler.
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

    // Tag commands (family byte other than the control commands) go here.
    using TagHandler = std::function<std::optional<Reply>(const Request&)>;
    void set_tag_handler(TagHandler handler) { tag_handler_ = std::move(handler); }

  private:
    std::uint8_t state_[3] = {0x05, 0x01, 0x02};
    bool field_on_ = true;
    int beeps_ = 0;
    TagHandler tag_handler_;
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
    // Each complete request received, as raw bytes ('~' to CR).
    std::vector<std::string> requests() const;
    void clear_requests();
    // Every byte received, frames or not.
    std::string received() const;
    Reader& reader() { return *reader_; }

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
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace rfsim
