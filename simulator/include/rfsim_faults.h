// Faults on the serial line between the host and the simulated reader, for
// soak tests: bytes lost, added or changed in either direction, requests left
// unanswered, replies cut short, and the tag leaving the field between two
// commands.
//
//   auto line = std::make_shared<rfsim::LineFaults>(rfsim::LineFaultSettings{
//       .seed = 7,
//       .to_reader = {.drop = 1e-4, .insert = 1e-4, .flip = 1e-3},
//       .to_host = {.drop = 1e-4, .insert = 1e-4, .flip = 1e-3},
//       .silence = 1e-3,
//       .tag_leave = 0.01});
//   server.set_line_faults(line);
//   ... exchanges ...
//   line->counts().replies_altered
//
// Every decision comes from pseudo-random streams started from the seed, one
// per direction and one for the per-request decisions, so the same seed and
// the same traffic give the same faults whatever the timing of the reads.
// The reader's behaviour is unchanged: it answers what it receives, and the
// faults act on the bytes around it.
//
// Knobs (all probabilities from 0 to 1; 0 switches a fault off):
//
//   to_reader, to_host   per-byte faults on the requests the reader receives
//                        and on the replies it sends. Each byte that crosses
//                        is, independently:
//                          insert  preceded by a random byte (0 to 255);
//                          drop    lost;
//                          flip    when not lost, one random bit of it inverted.
//   silence              per request the reader took in (well-formed or not):
//                        the reader carries it out but its reply is lost, and
//                        so are the replies to the next 0 to silence_max - 1
//                        requests. The host sees a reader that went quiet.
//   cut                  per reply: only its first k bytes go out (k drawn
//                        from 1 to its length - 1); the rest never does.
//   tag_leave            after the reader answered one of the commands in
//                        leave_after (by default the two password commands,
//                        csc_4150 and lsc_t5557), the tag is taken out of the
//                        field before the reply goes out, and comes back once
//                        the reader has taken in away_min to away_max further
//                        requests: the next command finds no tag, as if the
//                        card had been lifted between the unlock and the
//                        write. It comes back as a tag that was away (no
//                        login, no remembered password), from its file if it
//                        had one, and only into an empty field.
//
// Thread safety: the serving thread calls receive() and reply(); counts(),
// away_tag() and bring_back() may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfsim_field.h"
#include "rfsim_status.h"

namespace rfsim {

struct ByteFaults {
    double drop = 0;
    double insert = 0;
    double flip = 0;
};

struct LineFaultSettings {
    std::uint64_t seed = 1;
    ByteFaults to_reader{};
    ByteFaults to_host{};
    double silence = 0;
    int silence_max = 1;
    double cut = 0;
    double tag_leave = 0;
    std::vector<std::uint16_t> leave_after = {0x0020, 0x0220}; // csc_4150, lsc_t5557
    int away_min = 1;
    int away_max = 3;
};

// What the faults did so far. "Host" is the side that sends requests.
struct LineFaultCounts {
    // Requests the host sent: carriage returns it put on the line, before
    // any fault. One per exchange.
    std::uint64_t requests_sent = 0;
    // Of those, requests in which at least one byte was dropped, added or
    // changed.
    std::uint64_t requests_altered = 0;
    // Well-formed requests (checksum and all) that the reader carried out
    // although they were not what the host sent: the cases the request
    // checksum let through.
    std::uint64_t altered_requests_accepted = 0;
    // Replies the reader produced; of those, replies lost to silence, cut
    // short, and sent with at least one byte dropped, added or changed (cut
    // replies included).
    std::uint64_t replies = 0;
    std::uint64_t replies_silenced = 0;
    std::uint64_t replies_cut = 0;
    std::uint64_t replies_altered = 0;
    // Bytes per direction: crossing (before faults), dropped, inserted,
    // flipped.
    struct Bytes {
        std::uint64_t crossing = 0, dropped = 0, inserted = 0, flipped = 0;
    };
    Bytes to_reader;
    Bytes to_host;
    std::uint64_t tag_departures = 0;
    std::uint64_t tag_returns = 0;
};

class LineFaults {
  public:
    // Throws std::invalid_argument for a probability outside 0 to 1, a
    // silence_max below 1 or an empty or reversed away_min..away_max.
    explicit LineFaults(const LineFaultSettings& settings);

    // Bytes just read from the line, as the host sent them: returns what the
    // reader receives.
    std::string receive(std::string_view bytes);

    // The reader took in one frame: `frame` is what it received from '~' to
    // CR, `request` the parsed request when the frame was well-formed (and
    // carried out), else null; `reply` is the rendered reply. Returns the
    // bytes to send, possibly none. Takes the tag out of `field` or puts it
    // back as the settings say.
    std::string reply(std::string_view frame, const Request* request, std::string reply,
                      Field& field);

    LineFaultCounts counts() const;
    // The tag while it is out of the field.
    std::optional<Tag> away_tag() const;
    // Puts a tag that is away back into `field` now (when the field is
    // empty). Returns whether it did.
    bool bring_back(Field& field);

  private:
    // A splitmix64 stream: the same numbers on every platform.
    struct Stream {
        std::uint64_t state;
        std::uint64_t next();
        double uniform();                     // [0, 1)
        std::uint64_t below(std::uint64_t n); // [0, n)
        bool chance(double p) { return p > 0 && uniform() < p; }
    };
    // Applies per-byte faults to `in`; true when anything changed.
    static bool garble(std::string_view in, std::string& out, const ByteFaults& faults,
                       Stream& stream, LineFaultCounts::Bytes& counts);
    bool return_tag(Field& field); // caller holds mutex_

    const LineFaultSettings settings_;
    mutable std::mutex mutex_;
    Stream to_reader_;
    Stream to_host_;
    Stream decisions_;
    LineFaultCounts counts_;
    // The request the host is sending, and the last one it finished.
    std::string sending_;
    bool sending_altered_ = false;
    std::string last_sent_;
    int silent_left_ = 0;
    std::optional<Tag> away_;
    std::optional<std::filesystem::path> away_file_;
    int away_left_ = 0;
};

} // namespace rfsim
