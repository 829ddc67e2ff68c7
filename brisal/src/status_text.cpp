// What each of Brisal's results means: the library's own codes here, the
// reader libraries' statuses from their own tables.
#include "brisal.h"
#include "platform/contact_entry.h"
#include "zarvel.h"

namespace {

struct StatusText {
    int32_t status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {BRISAL_OK, "success"},
    {-1, "blank card serial, reserved words, bad seed setting or a failure inside the call "
         "(from an RF reader also: request not written)"},
    {BRISAL_BAD_ARGUMENT, "argument out of range; nothing sent"},
    {BRISAL_NOT_SUPPORTED, "the contact reader library cannot change a card's security code"},
    {BRISAL_NOT_DATA_CARD, "not a data card"},
    {BRISAL_BAD_CHECKSUM, "key record checksum wrong (damaged record or another site's key)"},
};

// mwic_status_text of the loaded contact reader library, looked up at the
// call so that Brisal loads beside a library without it.
using ContactText = const char*(KIT_CALL*)(int32_t status);

} // namespace

extern "C" {

KIT_EXPORT const char* KIT_CALL brisal_status_text(int32_t status) {
    for (const auto& entry : kStatusTexts)
        if (entry.status == status) return entry.text;
    if (status > 0) return zarvel_status_text(status);
    const auto contact =
        reinterpret_cast<ContactText>(brisal::platform::contact_entry("mwic_status_text"));
    if (contact != nullptr) {
        const char* text = contact(status);
        if (text != nullptr) return text;
    }
    return "contact reader status with no known meaning";
}

} // extern "C"
