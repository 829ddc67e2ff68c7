// Stop-gap recording fake of the contact-card library, used only while the contact
// reader's own recording fake is not in the tree: the five functions the encoder calls.
// MWIC_FAKE_LOG names a file that gets one line per call ("<name> <args>");
// MWIC_FAKE_RESULT_<name> forces a result (auto_init returns 7 otherwise).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit_abi.h"

namespace {

// Result of one call: the number in MWIC_FAKE_RESULT_<name> when that is set, otherwise the
// default passed in. Because strtol is used, text that is not a number gives 0.
std::int32_t result(const char* name, std::int32_t otherwise) {
    const char* value = std::getenv((std::string("MWIC_FAKE_RESULT_") + name).c_str());
    return value != nullptr ? static_cast<std::int32_t>(std::strtol(value, nullptr, 10))
                            : otherwise;
}

// Opens, appends and closes on every call, so each line is in the file before the call returns.
// Without MWIC_FAKE_LOG nothing is logged.
void log_line(const std::string& line) {
    const char* path = std::getenv("MWIC_FAKE_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

// Value of a hex digit in either case; any other character counts as 0.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

} // namespace

KIT_EXTERN_C_BEGIN

KIT_EXPORT std::int32_t KIT_CALL auto_init(std::int32_t port, std::int32_t baud) {
    log_line("auto_init " + std::to_string(port) + " " + std::to_string(baud));
    return result("auto_init", 7);
}

KIT_EXPORT std::int32_t KIT_CALL ic_exit(std::int32_t handle) {
    log_line("ic_exit " + std::to_string(handle));
    return result("ic_exit", 0);
}

KIT_EXPORT std::int32_t KIT_CALL dv_beep(std::int32_t handle, std::int32_t length) {
    log_line("dv_beep " + std::to_string(handle) + " " + std::to_string(length));
    return result("dv_beep", 0);
}

KIT_EXPORT std::int32_t KIT_CALL asc_hex(const char* text, unsigned char* dest,
                                         std::int32_t count) {
    log_line("asc_hex " + std::string(text) + " " + std::to_string(count));
    // Once the text's NUL is met, no further character is read and the rest count as 0. For
    // example, "33" with count 3 gives 0x33, 0x00, 0x00.
    bool ended = false;
    for (std::int32_t i = 0; i < 2 * count; ++i) {
        const char c = ended ? '\0' : text[i];
        if (c == '\0') ended = true;
        const int n = nibble(c);
        // An even index sets the high nibble and clears the low one; the following odd index ORs
        // the low nibble in.
        if (i % 2 == 0)
            dest[i / 2] = static_cast<unsigned char>(n << 4);
        else
            dest[i / 2] = static_cast<unsigned char>(dest[i / 2] | n);
    }
    return result("asc_hex", 0);
}

KIT_EXPORT std::int32_t KIT_CALL hex_asc(const unsigned char* src, char* text, std::int32_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Writes exactly 2*count digits and no terminating NUL, so the caller's buffer must already
    // end the text.
    for (std::int32_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[src[i] >> 4];
        text[2 * i + 1] = kDigits[src[i] & 0xF];
    }
    log_line("hex_asc " + std::to_string(count));
    return result("hex_asc", 0);
}

KIT_EXTERN_C_END
