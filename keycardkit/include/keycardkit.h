/* keycardkit: the front-desk layer of the kit as a plain C API.
 *
 * What a front-desk program needs, without C++: a typed guest key, its
 * validation (the error names the field), its conversion to and from the
 * 24-byte key record (the same conversion the encoder form, the keycard
 * command and keycardd use), the meaning of any status as text, and the card
 * operations of the layer with a wait for the card that another thread can
 * cancel: a verified key write, a key read, a data-card read and issuing a
 * factory-fresh card, on the RF reader (Zarvel) and the contact reader
 * (mwic_32). The Python and .NET bindings are thin layers over these calls.
 *
 * The key record (24 bytes, numbers as bytes, dates and times packed BCD):
 *
 *   byte   field (kk_key member)   encoding
 *   0      card_type               0 to 255
 *   1-3    hotel                   six hex digits as three bytes ("333033": 33 30 33)
 *   4      area                    0 to 255
 *   5      floor                   0 to 255
 *   6      room                    0 to 255
 *   7      card_serial             0 to 255
 *   8      floor_count             0 to 255 (further floors / sub-room number)
 *   9-13   valid_from              BCD YY MM DD HH MM (years 2000 to 2099)
 *   14-18  valid_to                BCD YY MM DD HH MM
 *   19-20  time_from               BCD HH MM (daily window start)
 *   21-22  time_to                 BCD HH MM (daily window end)
 *   23     checksum                CRC-8 of bytes 0 to 22 under the site's seed
 *
 * Results: every call that can fail returns a kk_outcome (KK_OK is 0) and, when
 * given a kk_result, fills it with the outcome, the library's own result code
 * of the deciding call and one line saying what it means. Nothing is thrown
 * across this interface; an unexpected failure inside is KK_INTERNAL.
 *
 * Threads: a reader serves one operation at a time; different readers may be
 * used from different threads at once. kk_cancel_request may be called from
 * any thread while an operation waits.
 *
 * Strings are NUL-terminated UTF-8 (in practice ASCII). Text written into a
 * caller's buffer is always NUL-terminated and cut to fit. */
#ifndef KEYCARDKIT_H
#define KEYCARDKIT_H

#include <stdint.h>

#include "kit_abi.h"

KIT_EXTERN_C_BEGIN

/* ---- Sizes ---------------------------------------------------------------- */

/** Bytes of a key record: 0 to 22 key data, 23 their checksum. */
#define KK_RECORD_SIZE 24
/** Bytes of a data card's header and header extension. */
#define KK_DATA_HEADER_SIZE 17
/** Bytes of one data-card record. */
#define KK_DATA_RECORD_SIZE 8
/** Most records one data card holds. */
#define KK_MAX_RECORD_COUNT 1015
/** Size of kk_key.hotel: six hex digits and the NUL. */
#define KK_HOTEL_SIZE 8
/** Size of a card serial buffer: up to 8 bytes as hex and the NUL. */
#define KK_UID_SIZE 24
/** Size of kk_result.meaning. */
#define KK_MEANING_SIZE 160

/* ---- Outcomes -------------------------------------------------------------- */

/** How a call ended. */
typedef enum kk_outcome {
    KK_OK = 0,            /**< done (a key write: written, and verified when asked) */
    KK_FAILED = 1,        /**< a library call failed; the code and meaning say why */
    KK_NOT_VERIFIED = 2,  /**< the write returned 0 but the record read back differs */
    KK_NO_CARD = 3,       /**< no card was presented within the wait */
    KK_CANCELLED = 4,     /**< the wait was cancelled through its kk_cancel */
    KK_BAD_INPUT = 5,     /**< the request does not fit the card or reader; nothing sent */
    KK_BAD_CHECKSUM = 6,  /**< the key record's checksum is wrong (damaged or other site) */
    KK_UNREACHABLE = 7,   /**< the reader does not answer */
    KK_BAD_KEY = 8,       /**< a key field is out of range or malformed; field says which */
    KK_BAD_ARGUMENT = 9,  /**< a null pointer, unknown card kind or too small a buffer */
    KK_READER_ERROR = 10, /**< the reader cannot be opened (missing, in use, no library) */
    KK_INTERNAL = 11      /**< out of memory or another failure inside the library */
} kk_outcome;

/** Card kinds. Key records live on EM4150, T5557 and SLE4442 cards; data-card
 * records on EM4150 and AT24C64 cards. */
typedef enum kk_card {
    KK_CARD_EM4150 = 0,
    KK_CARD_T5557 = 1,
    KK_CARD_SLE4442 = 2,
    KK_CARD_AT24C64 = 3
} kk_card;

/** The kind of reader a result code came from (the libraries' codes overlap). */
typedef enum kk_reader_kind { KK_READER_RF = 0, KK_READER_CONTACT = 1 } kk_reader_kind;

/** Fields of a key, in record order; KK_FIELD_NONE when no field is meant. */
typedef enum kk_field {
    KK_FIELD_NONE = -1,
    KK_FIELD_CARD_TYPE = 0,
    KK_FIELD_HOTEL = 1,
    KK_FIELD_AREA = 2,
    KK_FIELD_FLOOR = 3,
    KK_FIELD_ROOM = 4,
    KK_FIELD_CARD_SERIAL = 5,
    KK_FIELD_FLOOR_COUNT = 6,
    KK_FIELD_VALID_FROM = 7,
    KK_FIELD_VALID_TO = 8,
    KK_FIELD_TIME_FROM = 9,
    KK_FIELD_TIME_TO = 10
} kk_field;

/** The result of a call: three 32-bit numbers, then the text (172 bytes in
 * all, the same layout for every compiler). */
typedef struct kk_result {
    int32_t outcome;               /**< a kk_outcome */
    int32_t code;                  /**< the library's result code of the deciding call, 0 if none */
    int32_t field;                 /**< KK_BAD_KEY: the kk_field at fault; else KK_FIELD_NONE */
    char meaning[KK_MEANING_SIZE]; /**< one line: "success", "room: 300 is outside 0 to 255", ... */
} kk_result;

/* ---- The typed key ----------------------------------------------------------- */

/** A calendar date and minute (20 bytes). */
typedef struct kk_date_time {
    int32_t year;   /**< 2000 to 2099 */
    int32_t month;  /**< 1 to 12 */
    int32_t day;    /**< 1 to the month's last day */
    int32_t hour;   /**< 0 to 23 */
    int32_t minute; /**< 0 to 59 */
} kk_date_time;

/** A time of day (8 bytes). */
typedef struct kk_time_of_day {
    int32_t hour;   /**< 0 to 23 */
    int32_t minute; /**< 0 to 59 */
} kk_time_of_day;

/** A guest key (88 bytes, no padding). kk_key_init sets the encoder form's
 * initial values: card type 1, hotel "333033", area, floor, room and card
 * serial 1, floor count 0, valid 2006-07-18 12:00 to 2006-07-19 12:00, daily
 * window 00:00 to 23:59. */
typedef struct kk_key {
    int32_t card_type;         /**< byte 0 */
    char hotel[KK_HOTEL_SIZE]; /**< bytes 1 to 3: exactly six hex digits, NUL-terminated */
    int32_t area;              /**< byte 4 */
    int32_t floor;             /**< byte 5 */
    int32_t room;              /**< byte 6 */
    int32_t card_serial;       /**< byte 7 */
    int32_t floor_count;       /**< byte 8 */
    kk_date_time valid_from;   /**< bytes 9 to 13 */
    kk_date_time valid_to;     /**< bytes 14 to 18 */
    kk_time_of_day time_from;  /**< bytes 19 and 20 */
    kk_time_of_day time_to;    /**< bytes 21 and 22 */
} kk_key;

/** Fills *key with the encoder form's initial values.
 * Returns KK_OK, or KK_BAD_ARGUMENT when key is null. */
int32_t KIT_CALL kk_key_init(kk_key* key);

/** Checks every field of *key in record order. Returns KK_OK, KK_BAD_KEY (the
 * first bad field in result->field, "<field>: <reason>" in result->meaning) or
 * KK_BAD_ARGUMENT (key null). result may be null. */
int32_t KIT_CALL kk_key_check(const kk_key* key, kk_result* result);

/** Packs *key into record[0..22] as the encoder form does; record[23] is set to
 * 0 (the card library sets the checksum when it writes; kk_record_seal computes
 * it). Returns KK_OK, KK_BAD_KEY (as kk_key_check; record untouched) or
 * KK_BAD_ARGUMENT. */
int32_t KIT_CALL kk_key_pack(const kk_key* key, uint8_t record[KK_RECORD_SIZE], kk_result* result);

/** Unpacks record[0..22] (record[23] is not looked at) into *key. Returns KK_OK,
 * KK_BAD_KEY naming the first date or time field whose bytes are no valid BCD
 * date or time (*key untouched), or KK_BAD_ARGUMENT. */
int32_t KIT_CALL kk_key_unpack(const uint8_t record[KK_RECORD_SIZE], kk_key* key,
                               kk_result* result);

/** Sets record[23] to the checksum the card library writes with bytes 0 to 22
 * (the installation's CRC-8 seed, from BRISAL_CRC8_SEED or the build's
 * default). No reader needed. Returns KK_OK, KK_FAILED (the seed setting is
 * malformed) or KK_BAD_ARGUMENT. */
int32_t KIT_CALL kk_record_seal(uint8_t record[KK_RECORD_SIZE], kk_result* result);

/** The field's name as the service's JSON spells it ("room", "valid_to", ...);
 * "" for another value. Never null; static storage. */
const char* KIT_CALL kk_field_name(int32_t field);

/** The outcome's name ("ok", "not verified", "no card", ...); "unknown outcome"
 * for another value. Never null; static storage. */
const char* KIT_CALL kk_outcome_name(int32_t outcome);

/** The card kind's name ("em4150", "t5557", "sle4442", "at24c64"); "" for another
 * value. Never null; static storage. */
const char* KIT_CALL kk_card_name(int32_t card);

/** Writes into text (size bytes, NUL included) what library result code `code`
 * means when it came through a reader of kind `reader` (a kk_reader_kind).
 * Returns the length of the whole meaning (excluding the NUL; larger than
 * size - 1 when it was cut), or -1 when text is null or size < 1. */
int32_t KIT_CALL kk_status_text(int32_t code, int32_t reader, char* text, int32_t size);

/* ---- Readers and cancellation ------------------------------------------------ */

/** An open reader. */
typedef struct kk_reader kk_reader;

/** Opens the RF reader on port "COM1" to "COM9" (on Linux ZARVEL_COM<n> names
 * the device). On KK_OK *reader is the new reader; close it with
 * kk_reader_close. KK_READER_ERROR when the port cannot be opened (code: the
 * library's result), KK_BAD_ARGUMENT for a null pointer or another port name. */
int32_t KIT_CALL kk_rf_open(const char* port, kk_reader** reader, kk_result* result);

/** Opens the contact reader through mwic_32's auto_init(port, baud) (port 0 and
 * baud 9600 for the usual reader; MWIC_CARD and MWIC_READER choose what it
 * reaches). Results as kk_rf_open. */
int32_t KIT_CALL kk_contact_open(int32_t port, int32_t baud, kk_reader** reader, kk_result* result);

/** Closes a reader and frees it. Null is ignored. */
void KIT_CALL kk_reader_close(kk_reader* reader);

/** The kind of an open reader (a kk_reader_kind), or -1 for null. */
int32_t KIT_CALL kk_reader_kind_of(const kk_reader* reader);

/** A cancellation handle: kk_cancel_request ends every wait given it. */
typedef struct kk_cancel kk_cancel;

/** A new cancellation handle, or null when out of memory. Free with kk_cancel_free. */
kk_cancel* KIT_CALL kk_cancel_new(void);

/** Cancels the waits given `cancel` (now and later). Any thread. Null is ignored. */
void KIT_CALL kk_cancel_request(kk_cancel* cancel);

/** Frees a cancellation handle. An operation still waiting with it keeps its own
 * reference, so it may be freed at any time. Null is ignored. */
void KIT_CALL kk_cancel_free(kk_cancel* cancel);

/* ---- Card operations ----------------------------------------------------------
 * Each waits up to wait_ms milliseconds for a card (0: tries once), polling
 * the card's serial; cancel (may be null) ends the wait with KK_CANCELLED. */

/** What a key write did. */
typedef struct kk_write_result {
    uint8_t record[KK_RECORD_SIZE]; /**< the bytes sent; byte 23 the checksum the library set */
    char card_uid[KK_UID_SIZE];     /**< the card's serial as upper-case hex; "" when none seen */
    int32_t verified;               /**< 1: read back and found equal */
} kk_write_result;

/** Writes *key to a card of kind `card` (EM4150, T5557, SLE4442). Checks the key
 * first (KK_BAD_KEY, nothing sent), waits for the card, writes and, when verify
 * is non-zero, reads the record back: a write the card acknowledged while no
 * read-back equals the record is KK_NOT_VERIFIED. out may be null. */
int32_t KIT_CALL kk_write_key(kk_reader* reader, int32_t card, const kk_key* key, int32_t verify,
                              int32_t wait_ms, kk_cancel* cancel, kk_write_result* out,
                              kk_result* result);

/** As kk_write_key for a record given as bytes (0 to 22 written as they are). */
int32_t KIT_CALL kk_write_record(kk_reader* reader, int32_t card,
                                 const uint8_t record[KK_RECORD_SIZE], int32_t verify,
                                 int32_t wait_ms, kk_cancel* cancel, kk_write_result* out,
                                 kk_result* result);

/** What a key read found. */
typedef struct kk_read_result {
    uint8_t record[KK_RECORD_SIZE]; /**< the bytes read (also when the checksum is wrong) */
    char card_uid[KK_UID_SIZE];     /**< as kk_write_result */
    int32_t has_key;                /**< 1: key holds the decoded record */
    kk_key key;                     /**< the key, when has_key */
} kk_read_result;

/** Reads and checks the key record of a card (EM4150, T5557, SLE4442). A wrong
 * checksum is KK_BAD_CHECKSUM with the bytes in out->record. A record whose
 * dates do not decode is KK_OK with has_key 0. out may be null. */
int32_t KIT_CALL kk_read_key(kk_reader* reader, int32_t card, int32_t wait_ms, kk_cancel* cancel,
                             kk_read_result* out, kk_result* result);

/** Reads up to `count` (0 to KK_MAX_RECORD_COUNT) data-card records from record
 * number `first` of an EM4150 or AT24C64 data card. Writes the header into
 * header (KK_DATA_HEADER_SIZE bytes; may be null), the records into records
 * (room for count * KK_DATA_RECORD_SIZE bytes; may be null when count is 0),
 * their number into *delivered (also after a failure: the records read before
 * it), the number of the first record delivered into *first_delivered (a
 * header-only read: where the card's records start) and the card's serial
 * into card_uid (KK_UID_SIZE bytes). delivered, first_delivered and card_uid
 * may be null. A card without a data-card header is KK_FAILED with code 50. */
int32_t KIT_CALL kk_read_records(kk_reader* reader, int32_t card, int32_t first, int32_t count,
                                 int32_t wait_ms, kk_cancel* cancel,
                                 uint8_t header[KK_DATA_HEADER_SIZE], uint8_t* records,
                                 int32_t* delivered, int32_t* first_delivered, char* card_uid,
                                 kk_result* result);

/** Gives a factory-fresh card (EM4150, T5557, SLE4442) this installation's card
 * password; a card that has it already is left as it is. card_uid (KK_UID_SIZE
 * bytes) may be null. */
int32_t KIT_CALL kk_issue_card(kk_reader* reader, int32_t card, int32_t wait_ms, kk_cancel* cancel,
                               char* card_uid, kk_result* result);

/** The kit's version, "MAJOR.MINOR.PATCH". Never null; static storage. */
const char* KIT_CALL kk_version(void);

KIT_EXTERN_C_END

#endif
