// Seeded faults on the simulated reader's serial line (rfsim_faults.h).
#include <algorithm>
#include <stdexcept>

#include "rfsim.h"

namespace rfsim {
namespace {

// NaN fails both comparisons, so it is refused too.
bool is_probability(double p) {
    return p >= 0 && p <= 1;
}

// Distinct streams from one seed: the seed mixed with a per-stream constant.
constexpr std::uint64_t kToReader = 0x52454144'45520001ull;
constexpr std::uint64_t kToHost = 0x484F5354'00000002ull;
constexpr std::uint64_t kDecisions = 0x44454349'44450003ull;

} // namespace

// This is splitmix64. Each call steps the state by a fixed odd constant and scrambles it, so a
// stream's outputs depend only on its seed and the number of draws made so far.
std::uint64_t LineFaults::Stream::next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Scales the top 53 bits by 2^-53, giving a double in [0, 1).
double LineFaults::Stream::uniform() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

std::uint64_t LineFaults::Stream::below(std::uint64_t n) {
    return n == 0 ? 0 : next() % n; // the bias is far below anything a soak can see
}

// Each direction and the decisions get their own stream, so draws on one cannot shift the others.
// A probability outside 0 to 1, or an empty silence or away range, throws std::invalid_argument.
LineFaults::LineFaults(const LineFaultSettings& settings)
    : settings_(settings), to_reader_{settings.seed ^ kToReader}, to_host_{settings.seed ^ kToHost},
      decisions_{settings.seed ^ kDecisions} {
    for (const ByteFaults& b : {settings.to_reader, settings.to_host})
        if (!is_probability(b.drop) || !is_probability(b.insert) || !is_probability(b.flip))
            throw std::invalid_argument(
                "line faults: a byte fault's probability is outside 0 to 1");
    if (!is_probability(settings.silence) || !is_probability(settings.cut) ||
        !is_probability(settings.tag_leave))
        throw std::invalid_argument("line faults: a probability is outside 0 to 1");
    if (settings.silence_max < 1) throw std::invalid_argument("line faults: silence_max below 1");
    if (settings.away_min < 1 || settings.away_max < settings.away_min)
        throw std::invalid_argument("line faults: away_min..away_max is empty");
}

// For each byte, in this order: maybe insert a random byte before it, then drop it, flip one
// random bit, or copy it. Insert and drop can both hit one byte, but drop and flip cannot. Returns
// whether anything changed.
bool LineFaults::garble(std::string_view in, std::string& out, const ByteFaults& faults,
                        Stream& stream, LineFaultCounts::Bytes& counts) {
    bool changed = false;
    for (const char c : in) {
        ++counts.crossing;
        if (stream.chance(faults.insert)) {
            out += static_cast<char>(stream.below(256));
            ++counts.inserted;
            changed = true;
        }
        if (stream.chance(faults.drop)) {
            ++counts.dropped;
            changed = true;
            continue;
        }
        if (stream.chance(faults.flip)) {
            out += static_cast<char>(c ^ (1 << stream.below(8)));
            ++counts.flipped;
            changed = true;
            continue;
        }
        out += c;
    }
    return changed;
}

// Requests are tracked by the bytes the host meant to send, not the garbled ones. '~' starts a
// frame, '\r' ends it, and last_sent_ keeps the last whole frame for reply() to compare with.
std::string LineFaults::receive(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(bytes.size() + 4);
    // Byte by byte, so that each request's own faults are known when it ends.
    for (const char c : bytes) {
        const bool changed =
            garble({&c, 1}, out, settings_.to_reader, to_reader_, counts_.to_reader);
        if (c == '~') {
            sending_.clear();
            sending_altered_ = false;
        }
        sending_ += c;
        sending_altered_ = sending_altered_ || changed;
        if (c == '\r') {
            ++counts_.requests_sent;
            if (sending_altered_) ++counts_.requests_altered;
            last_sent_ = std::move(sending_);
            sending_.clear();
            sending_altered_ = false;
        }
    }
    return out;
}

// frame is what the reader received. If it parsed as a request yet differs from last_sent_, a
// changed request got through.
std::string LineFaults::reply(std::string_view frame, const Request* request, std::string reply,
                              Field& field) {
    std::lock_guard lock(mutex_);
    ++counts_.replies;
    if (request != nullptr && frame != last_sent_) ++counts_.altered_requests_accepted;

    // The tag: back after its time away, or out after a password command.
    if (away_ && --away_left_ <= 0) return_tag(field);
    // A tag can leave only after a command listed in leave_after, and only while no tag is already
    // away. If the field is empty, away_ stays empty and nothing happens.
    if (request != nullptr && !away_ &&
        std::ranges::find(settings_.leave_after, request->code) != settings_.leave_after.end() &&
        decisions_.chance(settings_.tag_leave)) {
        away_ = field.tag();
        if (away_) {
            away_file_ = field.file();
            field.remove();
            const auto span = static_cast<std::uint64_t>(settings_.away_max - settings_.away_min);
            // The stay lasts away_min to away_max replies. With 2 and 5, span is 3 and below(4)
            // gives 0 to 3, so the stay is 2 to 5 replies.
            away_left_ = settings_.away_min + static_cast<int>(decisions_.below(span + 1));
            ++counts_.tag_departures;
        }
    }

    // A silence run covers 1 to silence_max replies, this one included. A silenced reply still
    // counts in replies and comes back as an empty string.
    if (silent_left_ == 0 && decisions_.chance(settings_.silence))
        silent_left_ = 1 + static_cast<int>(
                               decisions_.below(static_cast<std::uint64_t>(settings_.silence_max)));
    if (silent_left_ > 0) {
        --silent_left_;
        ++counts_.replies_silenced;
        return {};
    }

    bool altered = false;
    if (reply.size() > 1 && decisions_.chance(settings_.cut)) {
        // Keeps 1 to size-1 bytes: a 10-byte reply becomes 1 to 9 bytes, never empty and never
        // whole.
        reply.resize(1 + decisions_.below(reply.size() - 1));
        ++counts_.replies_cut;
        altered = true;
    }
    std::string out;
    out.reserve(reply.size() + 4);
    altered = garble(reply, out, settings_.to_host, to_host_, counts_.to_host) || altered;
    if (altered) ++counts_.replies_altered;
    return out;
}

// The caller holds mutex_. The tag comes back only into an empty field; if another tag was put
// there meanwhile, the away tag is dropped. A tag that came from a file is reloaded from that
// file, otherwise the saved copy goes in, and either way the away state ends.
bool LineFaults::return_tag(Field& field) {
    if (!away_) return false;
    bool back = false;
    if (field.empty()) {
        try {
            if (away_file_)
                field.load(*away_file_);
            else
                field.insert(*away_);
            back = true;
        } catch (const TagFileError& e) {
            field.log(std::string("line faults: the tag could not come back: ") + e.what());
        }
    }
    if (back) ++counts_.tag_returns;
    away_.reset();
    away_file_.reset();
    away_left_ = 0;
    return back;
}

LineFaultCounts LineFaults::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::optional<Tag> LineFaults::away_tag() const {
    std::lock_guard lock(mutex_);
    return away_;
}

bool LineFaults::bring_back(Field& field) {
    std::lock_guard lock(mutex_);
    return return_tag(field);
}

// The pointer is swapped under the server's lock; shared ownership keeps the faults alive for any
// holder of the old pointer.
void PtyServer::set_line_faults(std::shared_ptr<LineFaults> faults) {
    std::lock_guard lock(mutex_);
    line_faults_ = std::move(faults);
}

} // namespace rfsim
