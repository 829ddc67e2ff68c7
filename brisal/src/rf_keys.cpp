// Key records on EM4150 and T5557 cards.
#include "brisal.h"
#include "guard.h"
#include "key_record.h"
#include "unlock.h"
#include "zarvel.h"

namespace brisal {
namespace {

constexpr int32_t kKeyWord = 3; // EM4150: the key record fills words 3 to 8
constexpr int32_t kReservedFirst = 15;
constexpr int32_t kReservedLast = 20;

bool nonzero(int32_t status) {
    return status != 0;
}

const UnlockFamily kEm4150{
    [](int32_t handle, Serial& serial) { return rdid_4150(handle, serial.data()); },
    [](int32_t handle, const Password& password) { return csc_4150(handle, password.data()); },
    nonzero,
};

const UnlockFamily kT5557{
    [](int32_t handle, Serial& serial) {
        // The serial is bytes 4 to 7 of the page-1 read.
        uint8_t page[8] = {};
        const int32_t status = rdpage_t5557(handle, 1, 8, page);
        for (int i = 0; i < 4; ++i)
            serial[static_cast<std::size_t>(i)] = page[4 + i];
        return status;
    },
    [](int32_t handle, const Password& password) { return lsc_t5557(handle, password.data()); },
    nonzero,
};

int32_t read_key(int32_t status, const uint8_t* record, const Seeds& seeds) {
    if (status != 0) return status;
    return is_valid(record, seeds) ? 0 : kBadChecksum;
}

// Whether a write of `count` bytes from word `first` is refused for the
// reserved words: when the first word, or the word after the last whole
// word, lies in the range, or when any word written lies in it (a write
// that starts below the range and ends above it included).
bool touches_reserved(int32_t first, int32_t count) {
    const int32_t end = first + count / 4;
    if (first >= kReservedFirst && first <= kReservedLast) return true;
    if (end >= kReservedFirst && end <= kReservedLast) return true;
    const int32_t last = first + (count + 3) / 4 - 1; // last word touched
    return count > 0 && first <= kReservedLast && last >= kReservedFirst;
}

// The key write of wrkey_4150; `uid` (may be null) receives the serial read
// for the password.
int32_t write_key_4150(int32_t handle, uint8_t* record, uint8_t* uid) {
    const auto seeds = current_seeds();
    if (!seeds) return kSettingsError;
    const int32_t unlocked = unlock(kEm4150, handle, *seeds, uid);
    if (unlocked != 0) return unlocked;
    seal(record, *seeds);
    return wr_4150(handle, kKeyWord, kRecordSize, record);
}

// The key write of wrkey_t5557. A T5557 without password mode takes writes
// without a password, so the write goes out whatever the unlock step
// returned.
int32_t write_key_t5557(int32_t handle, uint8_t* record, uint8_t* uid) {
    const auto seeds = current_seeds();
    if (!seeds) return kSettingsError;
    (void)unlock(kT5557, handle, *seeds, uid);
    seal(record, *seeds);
    return wr_t5557(handle, 1, 2, kRecordSize, record);
}

} // namespace
} // namespace brisal

using namespace brisal;

extern "C" {

KIT_EXPORT int32_t KIT_CALL rdkey_4150(int32_t handle, uint8_t* record) {
    return brisal::guarded([&]() -> int32_t {
        const auto seeds = current_seeds();
        if (!seeds) return kSettingsError;
        return read_key(rd_4150(handle, kKeyWord, kRecordSize, record), record, *seeds);
    });
}

KIT_EXPORT int32_t KIT_CALL wrkey_4150(int32_t handle, uint8_t* record) {
    return brisal::guarded([&] { return write_key_4150(handle, record, nullptr); });
}

KIT_EXPORT int32_t KIT_CALL brisal_wrkey_4150_uid(int32_t handle, uint8_t* record, uint8_t* uid) {
    return brisal::guarded([&] { return write_key_4150(handle, record, uid); });
}

KIT_EXPORT int32_t KIT_CALL wr_csc_4150(int32_t handle, int32_t first_word, int32_t count,
                                        const uint8_t* data) {
    return brisal::guarded([&]() -> int32_t {
        if (first_word < 0 || first_word > 255 || count < 0 || count > 126)
            return BRISAL_BAD_ARGUMENT;
        if (touches_reserved(first_word, count)) return BRISAL_RESERVED_WORDS;
        const auto seeds = current_seeds();
        if (!seeds) return kSettingsError;
        const int32_t unlocked = unlock(kEm4150, handle, *seeds);
        if (unlocked != 0) return unlocked;
        return wr_4150(handle, first_word, count, data);
    });
}

KIT_EXPORT int32_t KIT_CALL wrdata_4150(int32_t handle, uint8_t* header) {
    return brisal::guarded([&]() -> int32_t {
        header[0] = BRISAL_DATA_CARD_MARKER;
        // Bytes 2 and 3 of the word carry no meaning; they are written as 0.
        const uint8_t word[4] = {BRISAL_DATA_CARD_MARKER, header[1], 0x00, 0x00};
        const auto seeds = current_seeds();
        if (!seeds) return kSettingsError;
        const int32_t unlocked = unlock(kEm4150, handle, *seeds);
        if (unlocked != 0) return unlocked;
        return wr_4150(handle, kKeyWord, 4, word);
    });
}

KIT_EXPORT int32_t KIT_CALL rdkey_t5557(int32_t handle, uint8_t* record) {
    return brisal::guarded([&]() -> int32_t {
        const auto seeds = current_seeds();
        if (!seeds) return kSettingsError;
        return read_key(rdpage_t5557(handle, 0, kRecordSize, record), record, *seeds);
    });
}

KIT_EXPORT int32_t KIT_CALL wrkey_t5557(int32_t handle, uint8_t* record) {
    return brisal::guarded([&] { return write_key_t5557(handle, record, nullptr); });
}

KIT_EXPORT int32_t KIT_CALL brisal_wrkey_t5557_uid(int32_t handle, uint8_t* record, uint8_t* uid) {
    return brisal::guarded([&] { return write_key_t5557(handle, record, uid); });
}

} // extern "C"
