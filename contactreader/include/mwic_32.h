/* mwic_32: the contact IC-card reader library for SLE4442 and AT24C64 cards.
 *
 * Two readers sit behind the same functions, chosen by the environment
 * variable MWIC_READER when auto_init opens the reader:
 *
 * - unset or "image": a virtual reader whose card is a card image file, a
 *   JSON text holding the card type, its memory and (SLE4442) its security
 *   memory. The image is named by the environment variable MWIC_CARD; without
 *   it the default location is $XDG_RUNTIME_DIR/mwic_32.card.json, or
 *   /tmp/mwic_32-<uid>.card.json when XDG_RUNTIME_DIR is not set (Windows:
 *   %TEMP%\mwic_32.card.json). Every card call takes one look (stat) at the
 *   file and reads it again when it changed, so a card image changed or
 *   replaced by another program is seen at once; a changed image counts as a
 *   new card inserted, which ends any accepted security code. Every change
 *   reaches the file by an atomic replace (temporary file in the same folder,
 *   flushed, renamed over the image), so the image is always either the old
 *   card or the new one.
 * - "pcsc": a contact reader through PC/SC (pcsc-lite on Linux, WinSCard on
 *   Windows), the one at place `port` (0-based) in the system's list of
 *   readers; "pcsc:TEXT": the first reader whose name contains TEXT (port
 *   unused). The reader must take the class-FF memory-card commands of the
 *   common CCID memory-card readers. The card is held exclusively from
 *   auto_init to ic_exit; a card pulled out ends the hold, and the next call
 *   takes whatever card is in the reader then. Reads are served from a copy
 *   of the card read in 255-byte pieces while the card stays in the reader.
 *   A write is read back; one that did not reach the card is MWIC_E_IO.
 *
 * Any other value of MWIC_READER makes auto_init fail with MWIC_E_NO_READER.
 *
 * Conventions: every function takes 32-bit arguments and returns a 32-bit
 * signed status; 0 is success and every failure is one of the negative
 * MWIC_E_ codes below (none of them is -1). Nothing is raised, logged or shown.
 * Buffers belong to the caller and are used only during the call. On 32-bit
 * Windows the functions use the stdcall convention and are exported by their
 * plain names.
 *
 * Two libraries, one program: the RF reader library Zarvel (zarvel.h)
 * exports auto_init and dv_beep under the same names. On ELF systems every
 * export of each library carries that library's own symbol version
 * (MWIC_32_1 here, ZARVEL_1 there), so a call is bound at link time to one
 * library and reaches that one, whatever the run-time search order. A
 * program that calls both libraries' auto_init or dv_beep links one of them
 * by name and takes the other's through dlvsym(RTLD_DEFAULT, "auto_init",
 * ZARVEL_SYMBOL_VERSION) or MWIC_32_SYMBOL_VERSION, or takes both through
 * dlvsym. On Windows each DLL's imports are separate, so the question does
 * not arise. */
#ifndef MWIC_32_H
#define MWIC_32_H

#include <stdint.h>

#include "kit_abi.h"

/* The symbol version of every export on ELF systems, for dlvsym. */
#define MWIC_32_SYMBOL_VERSION "MWIC_32_1"

/* Status codes. */
#define MWIC_OK 0
/* A null pointer where bytes are to be read or written, or a length that the
 * operation cannot take (csc_4442 takes exactly 3 bytes). */
#define MWIC_E_PARAM (-101)
/* No reader on that port: port outside 0 to 255, a baud rate of 0 or less, a
 * malformed MWIC_READER, no PC/SC reader at that place or of that name, the
 * reader unplugged, or the PC/SC service not running. */
#define MWIC_E_NO_READER (-102)
/* No card in the reader: the card image file does not exist, or no card is in
 * the PC/SC reader (also when it was pulled out during the call). */
#define MWIC_E_NO_CARD (-103)
/* The device handle is not one returned by auto_init, or it was closed. */
#define MWIC_E_BAD_HANDLE (-104)
/* The card in the reader is not of the family the function serves, or the
 * PC/SC reader cannot drive it (a reader without memory-card support reports
 * such a card as unresponsive). */
#define MWIC_E_WRONG_CARD_TYPE (-105)
/* Offset or length outside the card's memory, or a negative one. */
#define MWIC_E_RANGE (-106)
/* SLE4442: the security code presented does not match; one try was used. */
#define MWIC_E_PSC_REFUSED (-107)
/* SLE4442: the error counter is 0, the card is read-only for ever. */
#define MWIC_E_LOCKED (-108)
/* SLE4442: a write before a security code was accepted on this handle. */
#define MWIC_E_NOT_VERIFIED (-109)
/* SLE4442: the write touches a byte whose protection bit is 0. */
#define MWIC_E_PROTECTED (-110)
/* The card image exists but cannot be read or is not a valid card image. */
#define MWIC_E_IMAGE (-111)
/* The card image could not be replaced (the card is unchanged); or the PC/SC
 * reader failed an exchange, answered with a status this library does not
 * know, or a write did not read back as written. */
#define MWIC_E_IO (-112)
/* asc_hex: the text held a character that is not a hex digit, or ended
 * before 2 x count characters; the bytes were written all the same. */
#define MWIC_E_HEX_TEXT (-113)
/* Too many readers open at once (64), or another program holds the PC/SC
 * card. */
#define MWIC_E_BUSY (-114)
/* Unexpected failure inside the library (out of memory). No function lets an
 * exception out; every one that fails inside returns this. */
#define MWIC_E_INTERNAL (-115)

/* Memory sizes of the two card families. */
#define MWIC_SLE4442_SIZE 256
#define MWIC_AT24C64_SIZE 8192
#define MWIC_AT24C64_PAGE 32

KIT_EXTERN_C_BEGIN

/* Opens the reader MWIC_READER names and checks that a card is in it.
 * port: 0 to 255 (image: all ports reach the same virtual reader; "pcsc":
 * the reader's place in the system's list); baud: above 0, otherwise unused.
 * Returns a device handle greater than 0, or MWIC_E_NO_READER,
 * MWIC_E_NO_CARD (no image file, no card in the reader), MWIC_E_IMAGE (image
 * unreadable or invalid), MWIC_E_WRONG_CARD_TYPE (the reader cannot drive the
 * card), MWIC_E_BUSY, MWIC_E_INTERNAL. The image path or PC/SC reader is
 * fixed for the handle's life. */
KIT_EXPORT int32_t KIT_CALL auto_init(int32_t port, int32_t baud);

/* Closes a device handle; an accepted security code ends with it.
 * Returns 0, or MWIC_E_BAD_HANDLE for an unknown or already closed handle. */
KIT_EXPORT int32_t KIT_CALL ic_exit(int32_t handle);

/* Sounds the reader's beeper: a no-op on the virtual reader (with the
 * environment variable MWIC_BEEP set to 1 it writes one line to stderr).
 * length: the beep length, unused. Returns 0, or MWIC_E_BAD_HANDLE. */
KIT_EXPORT int32_t KIT_CALL dv_beep(int32_t handle, int32_t length);

/* Converts hex text to bytes: writes exactly count bytes to dest (never
 * more), byte i from characters 2i and 2i+1 of text, the first in the high
 * nibble. Upper- and lower-case digits are accepted. A character that is not
 * a hex digit counts as 0; the terminating NUL ends the reading (nothing past
 * it is read) and the rest of the count bytes are filled with 0 (a NUL after
 * the first character of a pair gives that pair's low nibble 0).
 * Returns 0 when text gave 2 x count hex digits; MWIC_E_HEX_TEXT when it held
 * a non-hex character or ended early (dest written as described all the
 * same); MWIC_E_PARAM for a negative count or a null pointer with count above
 * 0 (nothing written). A count of 0 writes nothing and returns 0. */
KIT_EXPORT int32_t KIT_CALL asc_hex(const char* text, unsigned char* dest, int32_t count);

/* Converts bytes to hex text: writes exactly 2 x count upper-case hex
 * characters to text, byte by byte in memory order, high nibble first, and no
 * terminator. Returns 0; MWIC_E_PARAM for a negative count or a null pointer
 * with count above 0 (nothing written). */
KIT_EXPORT int32_t KIT_CALL hex_asc(const unsigned char* src, char* text, int32_t count);

/* Reads length bytes of SLE4442 main memory (always readable) from offset
 * into buffer. offset + length must lie within the 256 bytes; length 0 reads
 * nothing. Returns 0, or MWIC_E_BAD_HANDLE, MWIC_E_NO_CARD, MWIC_E_IMAGE,
 * MWIC_E_WRONG_CARD_TYPE, MWIC_E_RANGE, MWIC_E_PARAM (buffer untouched). */
KIT_EXPORT int32_t KIT_CALL srd_4442(int32_t handle, int32_t offset, int32_t length,
                                     unsigned char* buffer);

/* Presents the SLE4442 programmable security code (length must be 3).
 * The card uses one try (clears the highest set bit of its 3-bit error
 * counter) and compares; a match sets the counter back to 7 (three tries)
 * and allows swr_4442 on this handle until ic_exit or until the card image
 * changes; a mismatch ends any earlier acceptance. The counter is kept in the
 * image file: after three mismatches in a row it is 0 and the card is
 * read-only for ever.
 * Returns 0 accepted; MWIC_E_PSC_REFUSED (one try used); MWIC_E_LOCKED
 * (counter 0, nothing compared, even for the right code); MWIC_E_IO (the
 * counter could not be stored: refused, card unchanged); MWIC_E_PARAM,
 * MWIC_E_BAD_HANDLE, MWIC_E_NO_CARD, MWIC_E_IMAGE, MWIC_E_WRONG_CARD_TYPE. */
KIT_EXPORT int32_t KIT_CALL csc_4442(int32_t handle, int32_t length, const unsigned char* code);

/* Changes the SLE4442 programmable security code to the 3 bytes of code
 * (length must be 3). Needs a security code accepted on this handle; the new
 * code holds from then on, also for the rest of this handle's acceptance.
 * PC/SC: the new code is presented once to show that it took.
 * Returns 0; MWIC_E_NOT_VERIFIED; MWIC_E_LOCKED; MWIC_E_IO (not taken, or the
 * image could not be replaced); MWIC_E_PARAM, MWIC_E_BAD_HANDLE,
 * MWIC_E_NO_CARD, MWIC_E_IMAGE, MWIC_E_WRONG_CARD_TYPE. */
KIT_EXPORT int32_t KIT_CALL wsc_4442(int32_t handle, int32_t length, const unsigned char* code);

/* Writes length bytes of data to SLE4442 main memory at offset. Needs a
 * security code accepted on this handle. A write that touches any protected
 * byte (protection bit 0, bytes 0 to 31) is refused whole: nothing is
 * written. Returns 0; MWIC_E_NOT_VERIFIED; MWIC_E_LOCKED (counter 0);
 * MWIC_E_PROTECTED; MWIC_E_RANGE; MWIC_E_IO (card unchanged); MWIC_E_PARAM,
 * MWIC_E_BAD_HANDLE, MWIC_E_NO_CARD, MWIC_E_IMAGE, MWIC_E_WRONG_CARD_TYPE. */
KIT_EXPORT int32_t KIT_CALL swr_4442(int32_t handle, int32_t offset, int32_t length,
                                     const unsigned char* data);

/* Reads length bytes of AT24C64 memory from offset into buffer. offset +
 * length must lie within the 8192 bytes (no wrap to address 0); length 0 reads
 * nothing. Returns 0, or MWIC_E_BAD_HANDLE, MWIC_E_NO_CARD, MWIC_E_IMAGE,
 * MWIC_E_WRONG_CARD_TYPE, MWIC_E_RANGE, MWIC_E_PARAM (buffer untouched). */
KIT_EXPORT int32_t KIT_CALL srd_24c64(int32_t handle, int32_t offset, int32_t length,
                                      unsigned char* buffer);

/* Writes length bytes (at most 32, one page write of the chip) of data to
 * AT24C64 memory at offset; no password. As on the chip, only the low 5
 * address bits count up: bytes past the end of offset's 32-byte page wrap to
 * the start of the same page. offset must lie within the 8192 bytes.
 * Returns 0; MWIC_E_RANGE (offset outside memory, length negative or above
 * 32, nothing written); MWIC_E_IO (card unchanged); MWIC_E_PARAM,
 * MWIC_E_BAD_HANDLE, MWIC_E_NO_CARD, MWIC_E_IMAGE, MWIC_E_WRONG_CARD_TYPE. */
KIT_EXPORT int32_t KIT_CALL swr_24c64(int32_t handle, int32_t offset, int32_t length,
                                      const unsigned char* data);

/* A short English text saying what a status of this library means: 0 and
 * each MWIC_E_ code; any other number reads as not a status of this library.
 * Never NULL; the text is static and must not be freed. */
KIT_EXPORT const char* KIT_CALL mwic_status_text(int32_t status);

KIT_EXTERN_C_END

#endif
