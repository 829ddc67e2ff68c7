// Recording fake of the key-card library: rdkey_4442 and wrkey_4442 only.
//
// Environment, read at every call:
//   TOVIX_FAKE_BRISAL_LOG      file to which each call appends one line:
//                              "rdkey_4442 <handle>" or
//                              "wrkey_4442 <handle> <48 hex digits of the record as given>"
//   TOVIX_FAKE_BRISAL_RESULT_rdkey_4442, TOVIX_FAKE_BRISAL_RESULT_wrkey_4442
//                              the result to return (default 0)
//   TOVIX_FAKE_BRISAL_RECORD   48 hex digits that rdkey_4442 copies into the record
//                              (without it the record is left as it was)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit_abi.h"

namespace {

constexpr int kRecordSize = 24;

std::int32_t forced_result(const char* name) {
    const std::string var = std::string("TOVIX_FAKE_BRISAL_RESULT_") + name;
    const char* value = std::getenv(var.c_str());
    return value != nullptr ? static_cast<std::int32_t>(std::strtol(value, nullptr, 10)) : 0;
}

void log_line(const std::string& line) {
    const char* path = std::getenv("TOVIX_FAKE_BRISAL_LOG");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

std::string hex(const unsigned char* bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < kRecordSize; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

} // namespace

KIT_EXTERN_C_BEGIN

KIT_EXPORT std::int32_t KIT_CALL rdkey_4442(std::int32_t handle, unsigned char* record) {
    log_line("rdkey_4442 " + std::to_string(handle));
    const char* fill = std::getenv("TOVIX_FAKE_BRISAL_RECORD");
    if (fill != nullptr && std::string(fill).size() == 2 * kRecordSize)
        for (int i = 0; i < kRecordSize; ++i)
            record[i] =
                static_cast<unsigned char>(nibble(fill[2 * i]) << 4 | nibble(fill[2 * i + 1]));
    return forced_result("rdkey_4442");
}

KIT_EXPORT std::int32_t KIT_CALL wrkey_4442(std::int32_t handle, unsigned char* record) {
    log_line("wrkey_4442 " + std::to_string(handle) + " " + hex(record));
    return forced_result("wrkey_4442");
}

KIT_EXTERN_C_END
