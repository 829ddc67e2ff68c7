// The one table of the contact reader library's statuses and their meanings.
#include "status_text.h"

#include "mwic_32.h"

namespace mwic {
namespace {

// Pairs one status number with its static text.
struct StatusText {
    std::int32_t status;
    const char* text;
};

// Lookup is a linear search that stops at the first match, so order only matters if a status were
// listed twice. The text at 0 is the one reported for MWIC_OK.
constexpr StatusText kStatusTexts[] = {
    {0, "success"},
    {MWIC_E_PARAM, "contact reader: bad argument"},
    {MWIC_E_NO_READER, "contact reader: no reader"},
    {MWIC_E_NO_CARD, "contact reader: no card"},
    {MWIC_E_BAD_HANDLE, "contact reader: reader not open"},
    {MWIC_E_WRONG_CARD_TYPE, "contact reader: wrong card type"},
    {MWIC_E_RANGE, "contact reader: address out of range"},
    {MWIC_E_PSC_REFUSED, "card refused the security code"},
    {MWIC_E_LOCKED, "card locked after three wrong security codes"},
    {MWIC_E_NOT_VERIFIED, "card not unlocked"},
    {MWIC_E_PROTECTED, "card bytes write-protected"},
    {MWIC_E_IMAGE, "card image unreadable"},
    {MWIC_E_IO, "the card (or its image) did not take the write, or the reader failed"},
    {MWIC_E_HEX_TEXT, "contact reader: bad hex text"},
    {MWIC_E_BUSY, "contact reader: in use (another program holds the card)"},
    {MWIC_E_INTERNAL, "contact reader: internal failure (out of memory)"},
};

} // namespace

// Scans the table for an exact match. Any number not listed gets the fixed string below, so the
// result is never null.
const char* status_text(std::int32_t status) noexcept {
    for (const auto& entry : kStatusTexts)
        if (entry.status == status) return entry.text;
    return "not a status of the contact reader library";
}

} // namespace mwic
