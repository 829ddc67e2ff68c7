// EM4150: 34 words of 32 bits with a password, a protection word and a
// control word. The reader's commands: rdid_4150 reads the serial (word 32),
// csc_4150 logs in, rd_4150 and wr_4150 address words, wsc_4150 changes the
// password.
#include "tag_commands.h"

namespace rfsim {

using namespace em4150;

namespace {

// A pair of protection bytes names a closed range of words. With first 5 and last 10, words 5
// through 10 are in it; if first exceeds last, no word is.
bool in_range(std::uint32_t protection, int first_shift, int last_shift, int n) {
    const int first = static_cast<int>((protection >> first_shift) & 0xFF);
    const int last = static_cast<int>((protection >> last_shift) & 0xFF);
    return first <= n && n <= last;
}

} // namespace

// The password and serial are stored as given. Protection and control go through set_value, so
// their factory values land least significant byte first.
Em4150::Em4150(const Word& serial, const Word& password) {
    words_[kPasswordWord] = password;
    set_value(kProtectionWord, kFactoryProtection);
    set_value(kControlWord, kFactoryControl);
    words_[kSerialWord] = serial;
    words_[kDeviceIdWord] = kFactoryDeviceId;
}

// Words are little-endian: bytes 01 02 03 04 give 0x04030201. set_value is the inverse.
std::uint32_t Em4150::value(int n) const {
    const Word& w = word(n);
    return static_cast<std::uint32_t>(w[0]) | static_cast<std::uint32_t>(w[1]) << 8 |
           static_cast<std::uint32_t>(w[2]) << 16 | static_cast<std::uint32_t>(w[3]) << 24;
}

void Em4150::set_value(int n, std::uint32_t value) {
    Word& w = word(n);
    for (int i = 0; i < 4; ++i)
        w[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Sets or clears only the kPasswordCheck bit and keeps the rest of the control word.
void Em4150::set_password_check(bool on) {
    const std::uint32_t control = value(kControlWord);
    set_value(kControlWord, on ? control | kPasswordCheck : control & ~kPasswordCheck);
}

bool Em4150::read_protected(int n) const {
    return in_range(value(kProtectionWord), kFirstReadProtectedShift, kLastReadProtectedShift, n);
}

bool Em4150::write_inhibited(int n) const {
    return in_range(value(kProtectionWord), kFirstWriteInhibitedShift, kLastWriteInhibitedShift, n);
}

// A wrong password also clears an earlier login, so any failed attempt ends the session.
std::uint8_t Em4150::login(const Word& password) {
    logged_in_ = password == words_[kPasswordWord];
    return logged_in_ ? ZARVEL_OK : ZARVEL_STATUS_WRONG_PASSWORD;
}

// Writes whole words of four bytes each, starting at first_word; a 6-byte payload is refused as
// bad.
std::uint8_t Em4150::write(unsigned first_word, std::span<const std::uint8_t> data) {
    if (data.size() % 4 != 0) return ZARVEL_STATUS_BAD_PAYLOAD;
    const std::size_t count = data.size() / 4;
    if (first_word >= kWords || first_word + count > kWords) return ZARVEL_STATUS_OUT_OF_RANGE;
    // Every word is checked before any is written, so a refused write leaves memory unchanged.
    const bool check = password_check();
    for (std::size_t i = 0; i < count; ++i) {
        const int n = static_cast<int>(first_word + i);
        // The password, serial and device ID words are never writable here; the password changes
        // only through change_password.
        if (n == kPasswordWord || n == kSerialWord || n == kDeviceIdWord || write_inhibited(n))
            return ZARVEL_STATUS_WRITE_REFUSED;
        // Protection and control always need a login. With password check on in the control word,
        // every word does.
        const bool needs_login = n == kProtectionWord || n == kControlWord || check;
        if (needs_login && !logged_in_) return ZARVEL_STATUS_WRITE_REFUSED;
    }
    // New protection or control values take effect on the next call, because the checks above used
    // the old ones.
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            words_[first_word + i][b] = data[4 * i + b];
    return ZARVEL_OK;
}

// first_word is a word number but count is in bytes. Reading from word 2 with count 6 returns
// bytes 8 to 13, which ends inside word 3.
std::uint8_t Em4150::read(unsigned first_word, std::size_t count,
                          std::vector<std::uint8_t>& out) const {
    const std::size_t start = std::size_t{first_word} * 4;
    if (first_word >= kWords || start + count > kWords * 4) return ZARVEL_STATUS_OUT_OF_RANGE;
    out.clear();
    for (std::size_t at = start; at < start + count; ++at) {
        const int n = static_cast<int>(at / 4);
        // The password word always reads as zeros, and read-protected words read as zeros unless
        // logged in. Hidden bytes still fill their place, so the reply keeps its length.
        const bool hidden = n == kPasswordWord || (read_protected(n) && !logged_in_);
        out.push_back(hidden ? 0 : words_[at / 4][at % 4]);
    }
    return ZARVEL_OK;
}

// Needs the current password rather than a login, and leaves the login state as it was.
std::uint8_t Em4150::change_password(const Word& current, const Word& next) {
    if (current != words_[kPasswordWord]) return ZARVEL_STATUS_WRONG_PASSWORD;
    words_[kPasswordWord] = next;
    return ZARVEL_OK;
}

namespace detail {

namespace {

const TagCommand kCommands[] = {
    {0x0023,
     "rdid_4150",
     {},
     [](Tag& tag, const Args&) {
         return on<Em4150>(tag, [](Em4150& t) {
             return Reply{ZARVEL_OK, {t.serial().begin(), t.serial().end()}};
         });
     }},
    {0x0020,
     "csc_4150",
     {.bytes = 4},
     [](Tag& tag, const Args& a) {
         return on<Em4150>(tag, [&](Em4150& t) {
             // csc_4150 takes exactly four payload bytes, compared whole against the password
             // word.
             return Reply{t.login(first_bytes<4>(a.bytes)), {}};
         });
     }},
    {0x0021,
     "wr_4150",
     {.digits = {2}, .bytes = kAnyBytes},
     [](Tag& tag, const Args& a) {
         return on<Em4150>(tag, [&](Em4150& t) {
             return Reply{t.write(a.numbers[0], a.bytes), {}};
         });
     }},
    {0x0022,
     "rd_4150",
     {.digits = {2, 2}},
     [](Tag& tag, const Args& a) {
         return on<Em4150>(tag, [&](Em4150& t) {
             std::vector<std::uint8_t> data;
             const auto s = t.read(a.numbers[0], a.numbers[1], data);
             return read_reply(s, std::move(data));
         });
     }},
    {0x0024,
     "wsc_4150",
     {.bytes = 8},
     [](Tag& tag, const Args& a) {
         return on<Em4150>(tag, [&](Em4150& t) {
             // The eight payload bytes are the current password followed by the new one.
             return Reply{t.change_password(first_bytes<4>(a.bytes), first_bytes<4>(a.bytes, 4)),
                          {}};
         });
     }},
};

} // namespace

std::span<const TagCommand> em4150_commands() {
    return kCommands;
}

} // namespace detail
} // namespace rfsim
