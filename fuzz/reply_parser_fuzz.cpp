// Fuzzes the reply parser with any characters from the line and any expected
// reply length, and judges every outcome against a reference that reads the
// frame rules directly off the characters fed.
//
// Input: the first byte gives the expected length ('0' is 0, '2' is 2, ...,
// taken modulo 246 so every byte gives a length 0 to 245); the rest is what
// the reader sent. The parser is fed until it says stop (or the input runs out,
// as a read time-out would end it), then finish() writes into a buffer of
// exactly the expected length.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "hexutil.h"

namespace {

constexpr std::uint8_t kCanary = 0xA5;

bool upper_hex(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int upper_value(std::uint8_t c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// A pair decodes like hextoint with two digits: upper-case digits only,
// stopping at the first other character with the value found so far.
std::uint8_t decode_pair(std::uint8_t first, std::uint8_t second) {
    if (!upper_hex(first)) return 0;
    if (!upper_hex(second)) return static_cast<std::uint8_t>(upper_value(first));
    return static_cast<std::uint8_t>(upper_value(first) * 16 + upper_value(second));
}

// What the characters up to a point say about the frame in progress.
struct Judgement {
    bool in_frame = false;           // a '~' began a frame and no CR abandoned it since
    std::vector<std::uint8_t> pairs; // pairs decoded since that '~'
    bool length_known = false;       // byte 2 has arrived
    int data_length = 0;             // L: byte 2 divided by 2
    bool complete = false;    // exactly through the checksum pair, plus at most one stray character
    bool overrun = false;     // a whole pair after the checksum pair
    bool checksum_ok = false; // the checksum pair equals the sum of the body characters
};

class Reference {
  public:
    explicit Reference(std::string_view line) : line_(line) {
        int tilde = -1;
        int cr = -1;
        last_tilde_.reserve(line.size());
        last_cr_.reserve(line.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '~') tilde = static_cast<int>(i);
            if (line[i] == '\r') cr = static_cast<int>(i);
            last_tilde_.push_back(tilde);
            last_cr_.push_back(cr);
        }
    }

    // Judges the first n characters of the line.
    Judgement judge(std::size_t n) const {
        Judgement j;
        if (n == 0) return j;
        const int tilde = last_tilde_[n - 1];
        if (tilde < 0 || last_cr_[n - 1] > tilde) return j;
        j.in_frame = true;
        const std::string_view body = line_.substr(static_cast<std::size_t>(tilde) + 1,
                                                   n - static_cast<std::size_t>(tilde) - 1);
        for (std::size_t k = 0; k + 1 < body.size(); k += 2)
            j.pairs.push_back(decode_pair(static_cast<std::uint8_t>(body[k]),
                                          static_cast<std::uint8_t>(body[k + 1])));
        if (j.pairs.size() < 3) return j;
        j.length_known = true;
        j.data_length = j.pairs[2] / 2;
        // byte 0, byte 1, byte 2, the data, the checksum
        const std::size_t needed = 4 + static_cast<std::size_t>(j.data_length);
        j.complete = j.pairs.size() == needed;
        j.overrun = j.pairs.size() > needed;
        if (j.pairs.size() >= needed) {
            unsigned sum = 0;
            for (std::size_t k = 0; k < 2 * (needed - 1); ++k)
                sum += static_cast<std::uint8_t>(body[k]);
            j.checksum_ok = (sum & 0xFF) == j.pairs[needed - 1];
        }
        return j;
    }

  private:
    std::string_view line_;
    std::vector<int> last_tilde_;
    std::vector<int> last_cr_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const int expected = input.small() % (zarvel::frame::kMaxExpected + 1);
    const std::string_view line = input.rest();

    zarvel::frame::ReplyParser parser(expected);
    std::size_t consumed = 0;
    bool stopped = false;
    while (consumed < line.size() && !stopped)
        stopped = parser.feed(static_cast<std::uint8_t>(line[consumed++]));

    auto reply = fuzz::filled(static_cast<std::size_t>(expected), kCanary);
    std::int32_t length = -7;
    const std::int32_t result = parser.finish(reply.get(), &length);

    const Reference reference(line);
    const std::size_t pair_limit = static_cast<std::size_t>(expected) + 10;

    // Reading stops at a CR exactly when the frame before it is complete.
    for (std::size_t p = 0; p < consumed; ++p) {
        if (line[p] != '\r') continue;
        const bool must_stop = reference.judge(p).complete;
        FUZZ_CHECK(must_stop == (stopped && p + 1 == consumed));
    }
    // Any other stop comes right after an overrun pair or the pair that
    // reaches the limit within a frame; reading never goes past either.
    const bool stopped_by_cr = stopped && line[consumed - 1] == '\r';
    const Judgement at_end = reference.judge(consumed);
    if (stopped && !stopped_by_cr) {
        FUZZ_CHECK(at_end.in_frame);
        FUZZ_CHECK(at_end.pairs.size() == pair_limit ||
                   (at_end.overrun &&
                    at_end.pairs.size() == 5 + static_cast<std::size_t>(at_end.data_length)));
    } else if (!stopped) {
        FUZZ_CHECK(!(at_end.in_frame && (at_end.overrun || at_end.pairs.size() >= pair_limit)));
    }

    const Judgement frame = reference.judge(stopped_by_cr ? consumed - 1 : consumed);
    const bool valid =
        frame.in_frame && frame.complete && frame.checksum_ok && frame.data_length <= expected;

    if (!valid) {
        FUZZ_CHECK(result == zarvel::frame::kFrameFailure);
        FUZZ_CHECK(length == 0);
        for (int i = 0; i < expected; ++i)
            FUZZ_CHECK(reply[static_cast<std::size_t>(i)] == kCanary);
        return 0;
    }

    FUZZ_CHECK(result >= 0 && result <= 255);
    FUZZ_CHECK(result == frame.pairs[1]);
    FUZZ_CHECK(length == frame.data_length);
    FUZZ_CHECK(length >= 0 && length <= expected);
    for (int i = 0; i < expected; ++i) {
        const auto k = static_cast<std::size_t>(i);
        FUZZ_CHECK(reply[k] == (i < length ? frame.pairs[3 + k] : kCanary));
    }

    // A frame sent in canonical form (upper-case digits only, an even data
    // length, no stray character) is rendered again from what was delivered.
    const std::size_t tilde = line.rfind('~', consumed - 1);
    const std::string_view sent =
        line.substr(tilde, (stopped_by_cr ? consumed - 1 : consumed) - tilde);
    bool canonical = frame.pairs[2] % 2 == 0 && sent.size() == 1 + 2 * frame.pairs.size();
    for (std::size_t k = 1; k < sent.size(); ++k)
        canonical = canonical && upper_hex(static_cast<std::uint8_t>(sent[k]));
    if (canonical) {
        std::vector<std::uint8_t> bytes = {frame.pairs[0], static_cast<std::uint8_t>(result),
                                           static_cast<std::uint8_t>(2 * length)};
        bytes.insert(bytes.end(), reply.get(), reply.get() + length);
        std::string rendered = "~";
        unsigned sum = 0;
        for (std::uint8_t b : bytes) {
            for (const char c : {zarvel::hex::kDigits[b >> 4], zarvel::hex::kDigits[b & 0x0F]}) {
                rendered += c;
                sum += static_cast<std::uint8_t>(c);
            }
        }
        rendered += zarvel::hex::kDigits[(sum >> 4) & 0x0F];
        rendered += zarvel::hex::kDigits[sum & 0x0F];
        FUZZ_CHECK(rendered == sent);
    }
    return 0;
}
