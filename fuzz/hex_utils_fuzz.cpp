// Fuzzes the hex and memory utility exports and the payload text builder,
// built from source into this target so the sanitizers see inside them.
// Every text handed over is a NUL-terminated heap copy of exactly its size
// and every output buffer holds exactly what the caller promises, so a read or
// write one byte too far is caught.
//
// The first byte picks the function ('0' to '4'; other bytes by their value
// relative to '0', modulo 5):
// '0' strtohex: count (relative to '0', signed: '/' is -1), then the text.
// '1' hextostr: count (relative to '0', signed), then the bytes.
// '2' hextoint: digits (relative to '0', signed), then the text.
// '3' zarvel_memcpy: source offset, destination offset, count (each relative
//     to '0', the count signed), then the buffer's contents.
// '4' hex::Text: a list of appends, each a kind ('n' number, 'b' bytes, any
//     other a literal) and its arguments (see text_builder()).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "hexutil.h"
#include "zarvel.h"

namespace {

constexpr std::uint8_t kCanary = 0xA5;

int any_case_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int upper_case_value(char c) {
    return c >= 'a' ? -1 : any_case_value(c);
}

void check_strtohex(fuzz::Input& input) {
    const int count = input.signed_small();
    const std::string_view text = input.rest();
    const auto copy = fuzz::c_string(text);
    const std::size_t room = count > 0 ? static_cast<std::size_t>(count) : 0;
    auto buffer = fuzz::filled(room, kCanary);

    FUZZ_CHECK(strtohex(copy.get(), buffer.get(), count) == 0);

    // Bytes are written for the leading pairs of two hex digits (either case),
    // at most count of them; the rest of the buffer keeps its contents.
    std::size_t converted = 0;
    while (converted < room && 2 * converted + 1 < text.size() &&
           any_case_value(text[2 * converted]) >= 0 && any_case_value(text[2 * converted + 1]) >= 0)
        ++converted;
    for (std::size_t i = 0; i < room; ++i) {
        if (i < converted)
            FUZZ_CHECK(buffer[i] ==
                       any_case_value(text[2 * i]) * 16 + any_case_value(text[2 * i + 1]));
        else
            FUZZ_CHECK(buffer[i] == kCanary);
    }
}

void check_hextostr(fuzz::Input& input) {
    const int count = input.signed_small();
    const std::string_view raw = input.rest();
    // The source holds exactly count bytes (fewer when the input is short).
    const int usable = count > static_cast<int>(raw.size()) ? static_cast<int>(raw.size()) : count;
    const std::size_t n = usable > 0 ? static_cast<std::size_t>(usable) : 0;
    auto bytes = fuzz::filled(n, 0);
    std::memcpy(bytes.get(), raw.data(), n);
    auto text = fuzz::filled(2 * n, kCanary);

    FUZZ_CHECK(hextostr(bytes.get(), reinterpret_cast<char*>(text.get()), usable) == 0);

    for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(text[2 * i] == zarvel::hex::kDigits[bytes[i] >> 4]);
        FUZZ_CHECK(text[2 * i + 1] == zarvel::hex::kDigits[bytes[i] & 0x0F]);
    }
    // Read back with strtohex (from a terminated copy), the bytes come back.
    const auto round = fuzz::c_string(std::string_view(reinterpret_cast<char*>(text.get()), 2 * n));
    auto back = fuzz::filled(n, kCanary);
    strtohex(round.get(), back.get(), usable);
    FUZZ_CHECK(n == 0 || std::memcmp(back.get(), bytes.get(), n) == 0);
}

void check_hextoint(fuzz::Input& input) {
    const int digits = input.signed_small();
    const std::string_view text = input.rest();
    // hextoint reads nothing past the first character that is not a digit:
    // the copy ends right after that character (or after the terminator).
    std::size_t end = 0;
    while (end < text.size() && upper_case_value(text[end]) >= 0)
        ++end;
    std::unique_ptr<char[]> copy;
    if (end < text.size()) {
        copy = std::make_unique<char[]>(end + 1);
        std::memcpy(copy.get(), text.data(), end + 1);
    } else {
        copy = fuzz::c_string(text);
    }

    const auto value = static_cast<std::uint32_t>(hextoint(copy.get(), digits));

    const int limit = digits > 8 ? 8 : digits;
    std::uint32_t reference = 0;
    for (int i = 0; i < limit && static_cast<std::size_t>(i) < text.size(); ++i) {
        const int d = upper_case_value(text[static_cast<std::size_t>(i)]);
        if (d < 0) break;
        reference = reference << 4 | static_cast<std::uint32_t>(d);
    }
    FUZZ_CHECK(value == reference);
}

void check_memcpy(fuzz::Input& input) {
    std::size_t source = input.small();
    std::size_t destination = input.small();
    int count = input.signed_small();
    const std::string_view contents = input.rest();
    const std::size_t size = contents.size();
    // Both ranges lie inside the buffer: offsets and count are cut to fit.
    source = size == 0 ? 0 : source % size;
    destination = size == 0 ? 0 : destination % size;
    const std::size_t fits = size - (source > destination ? source : destination);
    if (count > 0 && static_cast<std::size_t>(count) > fits) count = static_cast<int>(fits);

    auto buffer = fuzz::filled(size, 0);
    std::memcpy(buffer.get(), contents.data(), size);
    std::vector<std::uint8_t> reference(contents.begin(), contents.end());
    if (count > 0)
        std::memmove(reference.data() + destination, reference.data() + source,
                     static_cast<std::size_t>(count));

    zarvel_memcpy(buffer.get() + source, buffer.get() + destination, count);

    FUZZ_CHECK(size == 0 || std::memcmp(buffer.get(), reference.data(), size) == 0);
}

// Appends, each given by a kind byte:
//   'n' number: four value bytes, width (relative to '0', signed)
//   'b' bytes:  count (relative to '0', unsigned), then that many bytes
//   other literal: length (relative to '0', unsigned), then that many
//       characters (a NUL among them ends the literal, as in any C string)
// A model string follows what the text must hold; once an append is refused
// the text stays failed and unchanged.
void text_builder(fuzz::Input& input) {
    zarvel::hex::Text text;
    std::string model;
    bool ok = true;
    const auto accept = [&](const std::string& piece) {
        if (ok && model.size() + piece.size() <= zarvel::hex::Text::kCapacity)
            model += piece;
        else
            ok = false;
    };
    while (input.left() > 0) {
        const std::uint8_t kind = input.byte();
        if (kind == 'n') {
            const std::uint32_t value = input.word();
            const int width = input.signed_small();
            std::string digits;
            std::uint32_t rest = value;
            do {
                digits.insert(digits.begin(), zarvel::hex::kDigits[rest & 0x0F]);
                rest >>= 4;
            } while (rest != 0);
            if (width > static_cast<int>(digits.size()))
                digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
            text.number(value, width);
            accept(digits);
        } else if (kind == 'b') {
            const std::size_t count = input.small();
            const std::string_view bytes = input.take(count);
            // The source holds exactly the bytes taken.
            auto source = fuzz::filled(bytes.size(), 0);
            std::memcpy(source.get(), bytes.data(), bytes.size());
            text.bytes(source.get(), bytes.size());
            std::string hex;
            for (char c : bytes) {
                hex += zarvel::hex::kDigits[static_cast<std::uint8_t>(c) >> 4];
                hex += zarvel::hex::kDigits[static_cast<std::uint8_t>(c) & 0x0F];
            }
            accept(hex);
        } else {
            const std::string_view chars = input.take(input.small());
            const auto literal = fuzz::c_string(chars);
            text.literal(literal.get());
            accept(std::string(literal.get()));
        }
        FUZZ_CHECK(text.ok() == ok);
        FUZZ_CHECK(text.size() == model.size());
        FUZZ_CHECK(text.size() <= zarvel::hex::Text::kCapacity);
        FUZZ_CHECK(std::strlen(text.c_str()) == text.size());
        FUZZ_CHECK(model == text.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    switch (input.small() % 5) {
    case 0:
        check_strtohex(input);
        break;
    case 1:
        check_hextostr(input);
        break;
    case 2:
        check_hextoint(input);
        break;
    case 3:
        check_memcpy(input);
        break;
    default:
        text_builder(input);
        break;
    }
    return 0;
}
