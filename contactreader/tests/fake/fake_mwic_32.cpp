// Recording fake of mwic_32; see fake_mwic_32.h for what a test can set.
#include "fake_mwic_32.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "hex.h"
#include "image.h"
#include "platform/card_file.h"
#include "status_text.h"

namespace {

using mwic::Card;
using mwic::CardType;

// The largest byte string written to the log is the size of an AT24C64, 8192 bytes.
constexpr std::int32_t kMaxLoggedBytes = mwic::kAt24c64Size;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "-" is written for a null pointer or for a length outside 1 to kMaxLoggedBytes.
std::string bytes_field(const std::uint8_t* data, std::int32_t length) {
    if (data == nullptr || length <= 0 || length > kMaxLoggedBytes) return "-";
    return mwic::to_hex(data, static_cast<std::size_t>(length));
}

// Each byte outside 0x21-0x7E, and each '"' or '\', becomes \xNN, so a space logs as \x20. A null
// text logs as "-".
std::string quoted(const char* text) {
    if (text == nullptr) return "-";
    std::string out = "\"";
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') {
            out += "\\x" + mwic::to_hex(&c, 1);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The file is opened in append mode and closed on every call, so a test can read the log between
// calls. With no variable, or a file that cannot be opened, nothing is written.
void log_call(const std::string& line) {
    const std::string path = env("MWIC_FAKE_LOG");
    if (path.empty()) return;
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// The forced result of this call of a function, if any.
std::optional<std::int32_t> forced(const std::string& function) {
    struct Counter {
        std::string setting;
        std::size_t calls = 0;
    };
    static std::map<std::string, Counter> counters;
    const std::string setting = env(("MWIC_FAKE_RESULT_" + function).c_str());
    Counter& counter = counters[function];
    // The count restarts whenever the variable's value changes, so call numbers count from the
    // last change.
    if (setting != counter.setting) counter = Counter{setting, 0};
    // The call is counted even when the setting is empty.
    const std::size_t call = counter.calls++;
    if (setting.empty()) return std::nullopt;

    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const auto comma = setting.find(',', start);
        entries.push_back(setting.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // With "-,-,-106", calls 0 and 1 get "-", call 2 gets -106, and call 3 clamps to index 2 and
    // gets -106 again.
    const std::string& entry = entries[std::min(call, entries.size() - 1)];
    if (entry == "-") return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(entry.c_str(), &end, 10);
    // An empty entry or a partial number such as "12x" forces nothing and the call runs normally.
    if (end == entry.c_str() || *end != '\0') return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Blanks and line breaks are dropped first. Exactly 256 bytes give an SLE4442 built with code FF
// FF FF, exactly 8192 give an AT24C64, and any other length gives nothing.
std::optional<Card> card_from_hex_text(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits += c;
    }
    const auto bytes = mwic::parse_hex(digits);
    if (!bytes) return std::nullopt;
    if (bytes->size() == mwic::kSle4442Size) {
        Card card = mwic::new_sle4442({}, {0xFF, 0xFF, 0xFF}, 0);
        card.memory = *bytes;
        return card;
    }
    if (bytes->size() == mwic::kAt24c64Size) {
        Card card = mwic::new_at24c64();
        card.memory = *bytes;
        return card;
    }
    return std::nullopt;
}

// The in-memory card; nothing when MWIC_FAKE_CARD names an unusable file.
std::optional<Card>* current_card() {
    // loaded_from starts empty and so differs even from an empty path, which makes the first call
    // always load. After that the card is reloaded only when MWIC_FAKE_CARD changes, and writes
    // stay in memory until then.
    static std::optional<std::string> loaded_from;
    static std::optional<Card> card;
    const std::string path = env("MWIC_FAKE_CARD");
    if (loaded_from == path) return &card;
    loaded_from = path;
    if (path.empty()) {
        card = mwic::new_sle4442({0x01, 0x02, 0x03, 0x04}, {0xFF, 0xFF, 0xFF}, 0);
        return &card;
    }
    std::string text;
    // The old card is dropped first, so a file that cannot be read leaves no card.
    card.reset();
    if (mwic::platform::read_file(path, text) == mwic::platform::ReadResult::ok) {
        // A '{' anywhere in the text selects JSON parsing; otherwise the text is read as hex.
        card = text.find('{') != std::string::npos ? mwic::image_from_text(text)
                                                   : card_from_hex_text(text);
    }
    // The message is printed once for each change of path, because later calls return the cached
    // empty card.
    if (!card)
        std::fprintf(stderr, "fake mwic_32: MWIC_FAKE_CARD %s is not usable\n", path.c_str());
    return &card;
}

template <class Body>
std::int32_t fake_call(const char* function, const std::string& line, Body body) {
    try {
        mwic::platform::GlobalLock lock;
        log_call(line);
        if (const auto result = forced(function)) return *result;
        return body();
    } catch (...) {
        return MWIC_E_INTERNAL;
    }
}

template <class Operation> std::int32_t with_card(Operation operation) {
    std::optional<Card>* card = current_card();
    // MWIC_E_IMAGE is returned when no usable card is loaded.
    return *card ? operation(**card) : MWIC_E_IMAGE;
}

// Each value is preceded by a space, so the result is appended straight after the function name.
std::string numbers(std::initializer_list<std::int32_t> values) {
    std::string out;
    for (const auto value : values)
        out += " " + std::to_string(value);
    return out;
}

} // namespace

KIT_EXTERN_C_BEGIN

KIT_EXPORT int32_t KIT_CALL auto_init(int32_t port, int32_t baud) {
    // Unless forced, auto_init returns handle 1.
    return fake_call("auto_init", "auto_init" + numbers({port, baud}), [] { return 1; });
}

KIT_EXPORT int32_t KIT_CALL ic_exit(int32_t handle) {
    return fake_call("ic_exit", "ic_exit" + numbers({handle}), [] { return MWIC_OK; });
}

KIT_EXPORT int32_t KIT_CALL dv_beep(int32_t handle, int32_t length) {
    return fake_call("dv_beep", "dv_beep" + numbers({handle, length}), [] { return MWIC_OK; });
}

KIT_EXPORT int32_t KIT_CALL asc_hex(const char* text, unsigned char* dest, int32_t count) {
    return fake_call("asc_hex", "asc_hex " + quoted(text) + numbers({count}), [&]() -> int32_t {
        // A count of 0 is allowed with null pointers; a negative count is MWIC_E_PARAM.
        if (count < 0 || (count > 0 && (text == nullptr || dest == nullptr))) return MWIC_E_PARAM;
        return mwic::text_to_bytes(text, dest, count) ? MWIC_OK : MWIC_E_HEX_TEXT;
    });
}

KIT_EXPORT int32_t KIT_CALL hex_asc(const unsigned char* src, char* text, int32_t count) {
    return fake_call("hex_asc", "hex_asc " + bytes_field(src, count) + numbers({count}),
                     [&]() -> int32_t {
                         if (count < 0 || (count > 0 && (src == nullptr || text == nullptr))) {
                             return MWIC_E_PARAM;
                         }
                         mwic::bytes_to_text(src, text, count);
                         return MWIC_OK;
                     });
}

KIT_EXPORT int32_t KIT_CALL srd_4442(int32_t handle, int32_t offset, int32_t length,
                                     unsigned char* buffer) {
    return fake_call("srd_4442", "srd_4442" + numbers({handle, offset, length}), [&] {
        return with_card([&](Card& card) {
            return mwic::read_memory(card, CardType::sle4442, offset, length, buffer);
        });
    });
}

KIT_EXPORT int32_t KIT_CALL csc_4442(int32_t handle, int32_t length, const unsigned char* code) {
    return fake_call("csc_4442",
                     "csc_4442" + numbers({handle, length}) + " " + bytes_field(code, length), [&] {
                         return with_card([&](Card& card) -> int32_t {
                             // Only the family, the length and the pointer are checked; the code's
                             // value is not compared with the card.
                             if (card.type != CardType::sle4442) return MWIC_E_WRONG_CARD_TYPE;
                             return length == 3 && code != nullptr ? MWIC_OK : MWIC_E_PARAM;
                         });
                     });
}

KIT_EXPORT int32_t KIT_CALL wsc_4442(int32_t handle, int32_t length, const unsigned char* code) {
    return fake_call("wsc_4442",
                     "wsc_4442" + numbers({handle, length}) + " " + bytes_field(code, length), [&] {
                         return with_card([&](Card& card) -> int32_t {
                             if (card.type != CardType::sle4442) return MWIC_E_WRONG_CARD_TYPE;
                             return length == 3 && code != nullptr ? MWIC_OK : MWIC_E_PARAM;
                         });
                     });
}

KIT_EXPORT int32_t KIT_CALL swr_4442(int32_t handle, int32_t offset, int32_t length,
                                     const unsigned char* data) {
    return fake_call(
        "swr_4442",
        "swr_4442" + numbers({handle, offset, length}) + " " + bytes_field(data, length), [&] {
            return with_card([&](Card& card) -> int32_t {
                if (card.type != CardType::sle4442) return MWIC_E_WRONG_CARD_TYPE;
                return mwic::program_memory(card, offset, length, data);
            });
        });
}

KIT_EXPORT int32_t KIT_CALL srd_24c64(int32_t handle, int32_t offset, int32_t length,
                                      unsigned char* buffer) {
    return fake_call("srd_24c64", "srd_24c64" + numbers({handle, offset, length}), [&] {
        return with_card([&](Card& card) {
            return mwic::read_memory(card, CardType::at24c64, offset, length, buffer);
        });
    });
}

KIT_EXPORT int32_t KIT_CALL swr_24c64(int32_t handle, int32_t offset, int32_t length,
                                      const unsigned char* data) {
    return fake_call(
        "swr_24c64",
        "swr_24c64" + numbers({handle, offset, length}) + " " + bytes_field(data, length), [&] {
            // No family check is made here; any checks come from mwic::at24c64_write.
            return with_card(
                [&](Card& card) { return mwic::at24c64_write(card, offset, length, data); });
        });
}

// This call does not go through fake_call, so it is neither logged nor forceable.
KIT_EXPORT const char* KIT_CALL mwic_status_text(int32_t status) {
    return mwic::status_text(status);
}

KIT_EXTERN_C_END
