/* The README's C example: packs a key, writes it with verification to the
 * card in the contact reader, reads it back and unpacks it, through
 * keycardkit.h alone. Exit status 0 when the key read back is the key written. */
#include <stdio.h>
#include <string.h>

#include "keycardkit.h"

int main(void) {
    kk_result result;
    kk_reader* reader = NULL;
    if (kk_contact_open(0, 9600, &reader, &result) != KK_OK) {
        fprintf(stderr, "open: %s\n", result.meaning);
        return 1;
    }
    kk_issue_card(reader, KK_CARD_SLE4442, 0, NULL, NULL, &result); /* a factory-fresh card */

    kk_key key;
    kk_key_init(&key);
    key.room = 12;
    key.valid_to = (kk_date_time){2030, 12, 14, 12, 0};
    uint8_t record[KK_RECORD_SIZE];
    if (kk_key_pack(&key, record, &result) != KK_OK) { /* "room: 300 is outside 0 to 255" */
        fprintf(stderr, "%s\n", result.meaning);
        return 1;
    }

    kk_write_result written;
    if (kk_write_key(reader, KK_CARD_SLE4442, &key, 1, 5000, NULL, &written, &result) != KK_OK) {
        fprintf(stderr, "write: %s (%s, code %d)\n", result.meaning,
                kk_outcome_name(result.outcome), (int)result.code);
        kk_reader_close(reader);
        return 1;
    }
    kk_read_result read;
    int status = kk_read_key(reader, KK_CARD_SLE4442, 0, NULL, &read, &result);
    kk_reader_close(reader);
    if (status != KK_OK) {
        fprintf(stderr, "read: %s\n", result.meaning);
        return 1;
    }
    kk_key back;
    kk_key_unpack(read.record, &back, &result);
    printf("card %s verified %d room %d until %04d-%02d-%02d\n", written.card_uid,
           (int)written.verified, (int)back.room, (int)back.valid_to.year, (int)back.valid_to.month,
           (int)back.valid_to.day);
    return memcmp(record, read.record, KK_RECORD_SIZE - 1) == 0 && back.room == 12 ? 0 : 1;
}
