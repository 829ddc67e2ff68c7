// What each of Zarvel's results means: the one table of them.
#include "zarvel.h"

namespace {

// Pairs a library result with a string literal, so each returned pointer stays valid for the life
// of the program and must not be freed.
struct StatusText {
    int32_t status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {ZARVEL_OK, "success"},
    {ZARVEL_WRITE_FAILED, "the request could not be written to the reader (or the port could "
                          "not be opened)"},
    {ZARVEL_BAD_ARGUMENT, "argument out of range; nothing sent"},
    {ZARVEL_FRAME_FAILURE, "no valid reply from the reader"},
    {ZARVEL_STATUS_NO_TAG, "no tag of that kind in the field"},
    {ZARVEL_STATUS_WRONG_PASSWORD, "password refused"},
    {ZARVEL_STATUS_WRITE_REFUSED, "write refused (protected, locked or not logged in)"},
    {ZARVEL_STATUS_OUT_OF_RANGE, "out of range"},
    {ZARVEL_STATUS_STORE_FAILED, "tag not saved"},
    {ZARVEL_STATUS_READ_REFUSED, "read refused"},
    {ZARVEL_STATUS_BAD_REQUEST, "malformed request"},
    {ZARVEL_STATUS_UNKNOWN_COMMAND, "unknown command"},
    {ZARVEL_STATUS_BAD_PAYLOAD, "bad payload"},
};

} // namespace

extern "C" {

KIT_EXPORT const char* KIT_CALL zarvel_status_text(int32_t status) {
    // Linear scan in table order; the first matching row wins.
    for (const auto& entry : kStatusTexts)
        if (entry.status == status) return entry.text;
    // Codes missing from the table but within 1 to 255 are treated as reader status bytes; any
    // other value, negatives included, gets the last text.
    if (status > 0 && status <= 255) return "reader status with no known meaning";
    return "not a result of this library";
}

} // extern "C"
