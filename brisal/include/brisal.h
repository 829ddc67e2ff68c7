/* Brisal: the key-card library.
 *
 * Stores the 24-byte key record on EM4150 and T5557 RF cards (through the
 * reader link library Zarvel) and on SLE4442 contact cards (through the
 * contact reader library mwic_32), marks cards as data cards and reads the
 * 8-byte records of data cards. Every export is exported by name with the
 * KIT_CALL convention (stdcall on 32-bit Windows) and returns a 32-bit
 * signed status, 0 on success.
 *
 * Key record: bytes 0 to 22 are key data, byte 23 is their CRC-8 from the
 * CRC-8 seed. A record is valid when the CRC-8 over all 24 bytes is 0.
 *
 * Card password: before every write to an EM4150, T5557 or SLE4442 card the
 * library reads the card's serial, derives the card password from it (CRC-8
 * of the serial, low and high byte of its CRC-16, 0x00) and presents it.
 *
 * Seeds: the CRC-8 and CRC-16 seeds are the installation's site key. The
 * build's defaults (CMake cache variables BRISAL_CRC8_SEED and
 * BRISAL_CRC16_SEED) can be overridden at run time by the environment
 * variables of the same names, in decimal or 0x-hex. A malformed or
 * out-of-range override makes every export that needs the seeds return
 * BRISAL_SETTINGS_ERROR (-1) instead of using another key. Cards written
 * under one pair of seeds can be read and rewritten only under the same
 * pair. Seeds and passwords are never logged or returned.
 *
 * Handles: the RF exports take a reader handle from Zarvel (auto_open,
 * auto_init, opencomm); the contact exports take the device handle of
 * mwic_32's auto_init. The library never opens, closes or keeps a handle.
 *
 * Results: besides the codes below, every other nonzero result is the status
 * of Zarvel or mwic_32, passed through unchanged (Zarvel: 34 no valid reply,
 * -1 request not sent, -2 argument out of range, 1 to 255 the reader's
 * status). Zarvel's -1 and a reader status of 255 read the same as this
 * library's codes.
 *
 * Linking: a program links Brisal and Zarvel (`pkg-config --libs brisal
 * zarvel`, in either order); Brisal links mwic_32 itself, and mwic_32 stays
 * off the program's link line, where its auto_init and dv_beep would take
 * the place of Zarvel's (zarvel.h tells how a program that needs both calls
 * them). On ELF systems every export carries the symbol version BRISAL_1.
 *
 * Failures are results, never exceptions: every export turns anything
 * raised inside it (by this library or one it calls) into
 * BRISAL_CALL_FAILED (-1).
 *
 * Beyond the card formats, the library also refuses, before any reader
 * command: a wr_csc_4150 word or count outside what the reader takes
 * (BRISAL_BAD_ARGUMENT), a write that overlaps the reserved words 15 to 20
 * from below (BRISAL_RESERVED_WORDS), and a malformed seed override
 * (BRISAL_SETTINGS_ERROR). Every pointer argument must be valid: a null
 * record, header, count or first pointer is not allowed.
 */
#ifndef BRISAL_H
#define BRISAL_H

#include <stdint.h>

#include "kit_abi.h"

/* The symbol version of every export on ELF systems, for dlvsym. */
#define BRISAL_SYMBOL_VERSION "BRISAL_1"

#define BRISAL_OK 0
/* The card's serial is blank (all 0x00 or all 0xFF): no password is derived. */
#define BRISAL_BLANK_SERIAL (-1)
/* wr_csc_4150: the write touches the reserved words 15 to 20. */
#define BRISAL_RESERVED_WORDS (-1)
/* A seed override in the environment is malformed or out of range. */
#define BRISAL_SETTINGS_ERROR (-1)
/* wr_csc_4150: first word or byte count outside what the reader takes
 * (first word 0 to 255, count 0 to 126); nothing is sent. Same value as
 * Zarvel's ZARVEL_BAD_ARGUMENT. */
#define BRISAL_BAD_ARGUMENT (-2)
/* A call raised an error inside (memory ran out in a library it calls);
 * nothing more was sent to the card after that point. */
#define BRISAL_CALL_FAILED (-1)
/* brisal_issue_4442: the contact reader library has no wsc_4442, so the
 * card's security code cannot be changed; nothing was written. */
#define BRISAL_NOT_SUPPORTED (-3)
/* rdrec_*: the card carries no data-card header (first byte not 0x0A). */
#define BRISAL_NOT_DATA_CARD 50
/* rdkey_*: the key record's checksum is wrong. */
#define BRISAL_BAD_CHECKSUM 255

/* Marker in byte 0 of a data-card header. */
#define BRISAL_DATA_CARD_MARKER 0x0A
/* Sizes of the caller's buffers. */
#define BRISAL_KEY_RECORD_SIZE 24
#define BRISAL_DATA_HEADER_SIZE 17
#define BRISAL_DATA_RECORD_SIZE 8

KIT_EXTERN_C_BEGIN

/* ---- EM4150 ------------------------------------------------------------ */

/* Reads the key record (words 3 to 8, 24 bytes) into `record` and checks it.
 * Returns 0 for a valid record, BRISAL_BAD_CHECKSUM (255) when the checksum
 * is wrong (the bytes read stay in `record`), the read's nonzero status
 * unchanged, or BRISAL_SETTINGS_ERROR. */
KIT_EXPORT int32_t KIT_CALL rdkey_4150(int32_t handle, uint8_t* record);

/* Unlocks the card, sets record[23] to the CRC-8 of record[0..22] and writes
 * the 24 bytes to words 3 to 8. Returns 0 when written, BRISAL_BLANK_SERIAL,
 * the status of the failed serial read, password or write, or
 * BRISAL_SETTINGS_ERROR. When the unlock fails nothing is written and
 * `record` is untouched. */
KIT_EXPORT int32_t KIT_CALL wrkey_4150(int32_t handle, uint8_t* record);

/* Writes `count` bytes of `data` from word `first_word` after unlocking the
 * card. Refused with BRISAL_RESERVED_WORDS (-1), before any reader command,
 * when first_word lies in 15 to 20, when first_word + count / 4 lies in 15 to
 * 20, or when any word written lies in 15 to 20. Refused with
 * BRISAL_BAD_ARGUMENT when first_word is outside 0 to 255 or count outside 0
 * to 126. Otherwise returns the unlock's or the write's status (0 written). */
KIT_EXPORT int32_t KIT_CALL wr_csc_4150(int32_t handle, int32_t first_word, int32_t count,
                                        const uint8_t* data);

/* Marks the card as a data card: sets header[0] to 0x0A (first, whatever
 * follows), unlocks the card and writes word 3 = 0x0A, header[1], 0, 0.
 * Returns 0 when written, else the unlock's or the write's status. */
KIT_EXPORT int32_t KIT_CALL wrdata_4150(int32_t handle, uint8_t* header);

/* ---- T5557 ------------------------------------------------------------- */

/* Reads the key record (the 24 bytes of page 0) into `record` and checks it.
 * Results as rdkey_4150. */
KIT_EXPORT int32_t KIT_CALL rdkey_t5557(int32_t handle, uint8_t* record);

/* Presents the card password (derived from bytes 4 to 7 of page 1), sets
 * record[23] and writes the 24 bytes with wr_t5557(1, 2, 24). The write is
 * issued whatever the unlock returned (a T5557 without password mode takes
 * writes without it); the result is the write's status, or
 * BRISAL_SETTINGS_ERROR. record[23] is overwritten in every other case. */
KIT_EXPORT int32_t KIT_CALL wrkey_t5557(int32_t handle, uint8_t* record);

/* ---- SLE4442 and AT24C64 contact cards -------------------------------- */

/* Reads the key record (main-memory bytes 32 to 55) into `record` and checks
 * it. Returns 0, BRISAL_BAD_CHECKSUM, the read's nonzero status unchanged,
 * or BRISAL_SETTINGS_ERROR. */
KIT_EXPORT int32_t KIT_CALL rdkey_4442(int32_t device, uint8_t* record);

/* Reads the serial (bytes 28 to 31), presents bytes 0 to 2 of the card
 * password as the security code, sets record[23] and writes the 24 bytes at
 * address 32. Returns the write's status (0 written), BRISAL_BLANK_SERIAL,
 * the negative status of the serial read or of the security-code check
 * (nothing written, `record` untouched), or BRISAL_SETTINGS_ERROR. */
KIT_EXPORT int32_t KIT_CALL wrkey_4442(int32_t device, uint8_t* record);

/* Marks an AT24C64 card as a data card: sets header[0] to 0x0A and writes
 * exactly 2 bytes (0x0A, header[1]) at address 32. Returns 0, or the write's
 * negative status. */
KIT_EXPORT int32_t KIT_CALL wrdata_c64(int32_t device, uint8_t* header);

/* ---- Records of data cards -------------------------------------------- */

/* Reads records of an EM4150 data card.
 *   records: room for *count x 8 bytes.
 *   count:   in, the most records wanted; out, the number delivered (set to
 *            0 first, raised per record copied).
 *   first:   in, the first record number wanted; out, raised to the card's
 *            first record number when it was lower (never advanced).
 *   header:  17 bytes: the 2-byte header, then (sequence byte 0 only) the
 *            15-byte header extension.
 * A card with sequence byte 0 holds records 0 to 11 (words 8 to 31); a card
 * with sequence byte k holds records 14k-2 to 14k+11 (words 4 to 31).
 * Returns 0 (also when no record lies at or after *first on this card),
 * BRISAL_NOT_DATA_CARD, or the failed read's status (records copied before
 * it stay delivered and counted). */
KIT_EXPORT int32_t KIT_CALL rdrec_4150(int32_t handle, uint8_t* records, int32_t* count,
                                       int32_t* first, uint8_t* header);

/* Reads records of an AT24C64 data card; arguments as rdrec_4150. The card's
 * first record number is its sequence byte f; its record count c is header
 * extension bytes 13 and 14 (little-endian, 0xFFFF counts as 0). Records
 * f to f + c - 1 only are delivered: copying stops after the card's last
 * counted record, at the end of memory, or when *count records are copied.
 * A failed read of the header extension ends the call at once with its
 * status. Returns 0, BRISAL_NOT_DATA_CARD, or the failed read's status. */
KIT_EXPORT int32_t KIT_CALL rdrec_c64(int32_t device, uint8_t* records, int32_t* count,
                                      int32_t* first, uint8_t* header);

/* ---- The checksum alone ------------------------------------------------- */

/* Sets record[23] to the CRC-8 of record[0..22] under this installation's
 * CRC-8 seed, exactly as the wrkey_* exports do before they write; touches no
 * reader (for a preview of the bytes a write would send). Returns 0, or
 * BRISAL_SETTINGS_ERROR with `record` untouched. */
KIT_EXPORT int32_t KIT_CALL brisal_seal(uint8_t* record);

/* ---- Key writes that also return the card serial ----------------------
 * Each writes the key record exactly as the plain export named in it and
 * returns the same status codes. `uid` (4 bytes, may be NULL) receives the
 * card serial that the write read for the password, as soon as that read
 * succeeded: also when the serial is blank or a later step fails. After a
 * failed serial read `uid` is untouched. This spares a caller that journals
 * the card serial a second exchange with the card. */

/* wrkey_4150 that also returns the serial read with rdid_4150. */
KIT_EXPORT int32_t KIT_CALL brisal_wrkey_4150_uid(int32_t handle, uint8_t* record, uint8_t* uid);

/* wrkey_t5557 that also returns the serial, bytes 4 to 7 of page 1. */
KIT_EXPORT int32_t KIT_CALL brisal_wrkey_t5557_uid(int32_t handle, uint8_t* record, uint8_t* uid);

/* wrkey_4442 that also returns the serial, main-memory bytes 28 to 31. */
KIT_EXPORT int32_t KIT_CALL brisal_wrkey_4442_uid(int32_t device, uint8_t* record, uint8_t* uid);

/* ---- Issuing cards ------------------------------------------------------
 * These give a factory-fresh card this installation's card password, derived
 * from the card's serial like every other password of this library. The
 * password is never returned. Issuing a card that already carries another
 * password fails with the card's refusal (the factory password is wrong). */

/* EM4150: reads the serial (rdid_4150), refuses a blank one with
 * BRISAL_BLANK_SERIAL, presents the card password (csc_4150: a card issued
 * before is accepted and left as it is), else changes the password from the
 * factory password 00 00 00 00 to the card password (wsc_4150). Returns 0
 * when issued, the failing command's status, or BRISAL_SETTINGS_ERROR. */
KIT_EXPORT int32_t KIT_CALL brisal_issue_4150(int32_t handle);

/* T5557: reads the serial (page-1 bytes 4 to 7), refuses a blank one with
 * BRISAL_BLANK_SERIAL and reads the configuration block. A tag in password
 * mode that takes the card password (lsc_t5557) was issued before and is left
 * as it is; otherwise it must take the factory password 00 00 00 00. Then the
 * card password goes into block 7 (wsc_t5557) and password mode is switched
 * on in the configuration block, so the tag takes writes only under the card
 * password from then on. Returns 0 when issued, the failing command's status,
 * or BRISAL_SETTINGS_ERROR. */
KIT_EXPORT int32_t KIT_CALL brisal_issue_t5557(int32_t handle);

/* SLE4442: reads the serial (bytes 28 to 31), refuses a blank one with
 * BRISAL_BLANK_SERIAL, presents bytes 0 to 2 of the card password (a card
 * issued before is accepted and left as it is; its error counter is reset),
 * else presents the factory security code FF FF FF (csc_4442) and writes
 * the card password's bytes 0 to 2 as the new code with the contact reader
 * library's wsc_4442(device, 3, code). A card that takes neither code has
 * lost two of its three tries. wsc_4442 is
 * looked up in the loaded contact reader library at the call, so Brisal
 * still loads with a library that lacks it; then BRISAL_NOT_SUPPORTED is
 * returned before anything is presented. Returns 0 when changed, the
 * failing call's negative status, or BRISAL_SETTINGS_ERROR. */
KIT_EXPORT int32_t KIT_CALL brisal_issue_4442(int32_t device);

/* ---- Results in words ------------------------------------------------ */

/* A short English text saying what a result of this library means. Brisal's
 * own codes (0, -1, BRISAL_BAD_ARGUMENT, BRISAL_NOT_SUPPORTED,
 * BRISAL_NOT_DATA_CARD, BRISAL_BAD_CHECKSUM) come from this library, and
 * they win where a reader library uses the same number (-1 also names
 * Zarvel's unwritten request; 50 and 255 are read as Brisal's). Any other
 * positive status is Zarvel's (zarvel_status_text); any other negative one
 * is the contact reader library's (its mwic_status_text, looked up at the
 * call; without it, a contact reader status with no known meaning). Never
 * NULL; the text is static and must not be freed. */
KIT_EXPORT const char* KIT_CALL brisal_status_text(int32_t status);

KIT_EXTERN_C_END

#endif
