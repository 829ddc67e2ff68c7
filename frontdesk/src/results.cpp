// What the libraries' result codes mean.
#include <cstdio>

#include "brisal.h"
#include "frontdesk.h"
#include "mwic_32.h"
#include "zarvel.h"

namespace frontdesk {

namespace {

// The simulated and real RF readers' status bytes.
const char* reader_status(std::int32_t code) {
    switch (code) {
    case 0x01:
        return "no tag of that kind in the field";
    case 0x02:
        return "password refused";
    case 0x03:
        return "write refused (protected, locked or not logged in)";
    case 0x04:
        return "out of range";
    case 0x05:
        return "tag not saved";
    case 0x06:
        return "read refused";
    case 0x10:
        return "malformed request";
    case 0x11:
        return "unknown command";
    case 0x12:
        return "bad payload";
    default:
        return nullptr;
    }
}

} // namespace

std::string meaning(std::int32_t code, ReaderKind kind) {
    switch (code) {
    case 0:
        return "success";
    case -1:
        return kind == ReaderKind::rf
                   ? "blank card serial, reserved words, bad seed setting, or request not sent"
                   : "blank card serial or bad seed setting";
    case BRISAL_BAD_ARGUMENT:
        return "argument out of range";
    case BRISAL_NOT_SUPPORTED:
        return "the contact reader library cannot change a card's security code";
    case BRISAL_BAD_CHECKSUM:
        return "key record checksum wrong (damaged record or other site key)";
    default:
        break;
    }
    if (kind == ReaderKind::rf) {
        if (code == ZARVEL_FRAME_FAILURE) return "no valid reply from the reader";
        if (code == BRISAL_NOT_DATA_CARD) return "not a data card (or reader status 50)";
        char text[96];
        const char* status = reader_status(code);
        if (status != nullptr)
            std::snprintf(text, sizeof text, "reader status 0x%02X: %s",
                          static_cast<unsigned>(code & 0xFF), status);
        else
            std::snprintf(text, sizeof text, "reader status 0x%02X",
                          static_cast<unsigned>(code & 0xFF));
        return text;
    }
    switch (code) {
    case BRISAL_NOT_DATA_CARD:
        return "not a data card";
    case MWIC_E_PARAM:
        return "contact reader: bad argument";
    case MWIC_E_NO_READER:
        return "contact reader: no reader";
    case MWIC_E_NO_CARD:
        return "contact reader: no card";
    case MWIC_E_BAD_HANDLE:
        return "contact reader: reader not open";
    case MWIC_E_WRONG_CARD_TYPE:
        return "contact reader: wrong card type";
    case MWIC_E_RANGE:
        return "contact reader: address out of range";
    case MWIC_E_PSC_REFUSED:
        return "card refused the security code";
    case MWIC_E_LOCKED:
        return "card locked after three wrong security codes";
    case MWIC_E_NOT_VERIFIED:
        return "card not unlocked";
    case MWIC_E_PROTECTED:
        return "card bytes write-protected";
    case MWIC_E_IMAGE:
        return "card image unreadable";
    case MWIC_E_IO:
        return "the card (or its image) did not take the write, or the reader failed";
    case MWIC_E_HEX_TEXT:
        return "contact reader: bad hex text";
    case MWIC_E_BUSY:
        return "contact reader: in use (another program holds the card)";
    case MWIC_E_INTERNAL:
        return "contact reader: internal failure (out of memory)";
    default:
        break;
    }
    return "status " + std::to_string(code);
}

ReaderError::ReaderError(std::int32_t code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

const char* version() noexcept {
    return FRONTDESK_VERSION;
}

} // namespace frontdesk
