// Records of AT24C64 data cards.
#include <algorithm>
#include <cstring>

#include "brisal.h"
#include "guard.h"
#include "mwic32_api.h"

namespace {

constexpr int32_t kHeaderAddress = 32; // header, then 22 bytes read along
constexpr int32_t kHeaderRead = 24;
constexpr int32_t kExtensionAddress = 56; // 15-byte header extension
constexpr int32_t kExtensionSize = 15;
constexpr int32_t kRecordsAddress = 72;
constexpr int32_t kMemoryEnd = 8191; // last address of the card

} // namespace

extern "C" {

KIT_EXPORT int32_t KIT_CALL rdrec_c64(int32_t device, uint8_t* records, int32_t* count,
                                      int32_t* first, uint8_t* header) {
    return brisal::guarded([&]() -> int32_t {
        const int32_t wanted = *count;
        *count = 0;
        uint8_t head[kHeaderRead] = {};
        int32_t status = srd_24c64(device, kHeaderAddress, kHeaderRead, head);
        if (status != 0) return status;
        if (head[0] != BRISAL_DATA_CARD_MARKER) return BRISAL_NOT_DATA_CARD;
        header[0] = head[0];
        header[1] = head[1];
        const int32_t card_first = head[1];

        // A failed read of the extension ends the call: without it the card's
        // record count is unknown.
        status = srd_24c64(device, kExtensionAddress, kExtensionSize, header + 2);
        if (status != 0) return status;
        int32_t records_on_card = header[15] + 256 * header[16];
        if (records_on_card == 0xFFFF) records_on_card = 0; // erased memory

        if (*first <= card_first) *first = card_first;
        if (*first >= card_first + records_on_card) return 0;

        // Only the card's own records: from *first to its last counted record.
        int32_t left = std::min(wanted, card_first + records_on_card - *first);
        int32_t address = kRecordsAddress + 8 * (*first - card_first);
        while (address < kMemoryEnd && left > 0) {
            uint8_t record[8] = {};
            status = srd_24c64(device, address, 8, record);
            if (status != 0) return status;
            std::memcpy(records + 8 * static_cast<std::size_t>(*count), record, 8);
            ++*count;
            --left;
            address += 8;
        }
        return 0;
    });
}

} // extern "C"
