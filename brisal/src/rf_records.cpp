// Records of EM4150 data cards.
#include <cstring>

#include "brisal.h"
#include "guard.h"
#include "zarvel.h"

namespace {

constexpr int32_t kHeaderWord = 3;
constexpr int32_t kHeaderBytes = 20; // words 3 to 7
constexpr int32_t kLastWord = 31;

} // namespace

extern "C" {

KIT_EXPORT int32_t KIT_CALL rdrec_4150(int32_t handle, uint8_t* records, int32_t* count,
                                       int32_t* first, uint8_t* header) {
    return brisal::guarded([&]() -> int32_t {
        int32_t wanted = *count;
        *count = 0;
        uint8_t head[kHeaderBytes] = {};
        const int32_t status = rd_4150(handle, kHeaderWord, kHeaderBytes, head);
        if (status != 0) return status;
        if (head[0] != BRISAL_DATA_CARD_MARKER) return BRISAL_NOT_DATA_CARD;
        header[0] = head[0];
        header[1] = head[1];
        const int32_t sequence = head[1];

        // The first card of a set gives words 4 to 7 to the header extension and
        // holds records 0 to 11 from word 8; card k holds 14k-2 to 14k+11 from
        // word 4.
        int32_t card_first = 0, capacity = 12, first_word = 8;
        if (sequence == 0) {
            std::memcpy(header + 2, head + 4, 15);
        } else {
            card_first = 14 * sequence - 2;
            capacity = 14;
            first_word = 4;
        }
        if (*first <= card_first) *first = card_first;
        if (*first >= card_first + capacity) return 0;

        int32_t word = first_word + 2 * (*first - card_first);
        while (word < kLastWord && wanted > 0) {
            uint8_t* out = records + 8 * static_cast<std::size_t>(*count);
            if (word == 4 || word == 6) {
                // Words 4 to 7 came with the header read.
                std::memcpy(out, head + 4 * (word - kHeaderWord), 8);
            } else {
                uint8_t record[8] = {};
                const int32_t read = rd_4150(handle, word, 8, record);
                if (read != 0) return read;
                std::memcpy(out, record, 8);
            }
            ++*count;
            --wanted;
            word += 2;
        }
        return 0;
    });
}

} // extern "C"
