/* Zarvel: the reader link library.
 *
 * Drives a 125 kHz RF card reader on a serial port with the reader's
 * request/reply frame protocol. Every export is exported by name with the
 * KIT_CALL convention (stdcall on 32-bit Windows), takes 32-bit integers and
 * pointers and returns a 32-bit signed integer.
 *
 * Reader handle: the open port's handle, valid when greater than 0. The
 * caller owns it from the open until it passes it to closecomm(). One
 * exchange at a time per handle; no two opens at the same time.
 *
 * Results of a reader command (the "result of the exchange"):
 *   ZARVEL_WRITE_FAILED (-1)  the request could not be written; no reply read
 *   ZARVEL_FRAME_FAILURE (34) no valid reply frame arrived (the reader may
 *                             itself report 34, which reads the same)
 *   0 to 255                  the reader's status byte; ZARVEL_OK (0) is
 *                             success. A nonzero status still delivers data.
 *
 * Serial ports on POSIX systems: the device name COMn (n = 1 to 9) opens the
 * path in the environment variable ZARVEL_COM<n> (for example
 * ZARVEL_COM1=/dev/ttyUSB0), else /dev/ttyS<n-1>. Any other device name fails
 * to open. Opens are exclusive (an advisory lock plus TIOCEXCL).
 *
 * Failures are results, never exceptions. The port opens build strings on
 * the heap and return -1 when memory runs out; the reader commands and the
 * utilities use no heap and raise nothing.
 *
 * Two libraries, one program: the contact reader library mwic_32
 * (mwic_32.h) exports auto_init and dv_beep under the same names. On ELF
 * systems every export of each library carries that library's own symbol
 * version (ZARVEL_1 here, MWIC_32_1 there), so a call is bound at link time
 * to one library and reaches that one, whatever the run-time search order.
 * A program that uses Zarvel and Brisal links Zarvel alone of the two
 * (`pkg-config --libs brisal zarvel`, in either order: Brisal links mwic_32
 * itself). A program that also calls mwic_32's auto_init or dv_beep takes
 * the one it does not link by name through dlvsym(RTLD_DEFAULT, "auto_init",
 * MWIC_32_SYMBOL_VERSION), or both through dlvsym with their versions.
 * On Windows each DLL's imports are separate, so the question does not
 * arise.
 */
#ifndef ZARVEL_H
#define ZARVEL_H

#include <stdint.h>

#include "kit_abi.h"

/* The symbol version of every export on ELF systems, for dlvsym. */
#define ZARVEL_SYMBOL_VERSION "ZARVEL_1"

/* Status codes. */
#define ZARVEL_OK 0
/* Writing the request failed; also the result of a failed open. */
#define ZARVEL_WRITE_FAILED (-1)
/* No valid reply frame arrived. */
#define ZARVEL_FRAME_FAILURE 34
/* A tag command refused without any exchange: a field argument lies outside
 * its range (first word, page, field or 8-bit address outside 0 to 255, a
 * 16-bit address outside 0 to 65535, a read count outside 0 to 245, a write
 * count negative or above the command's limit). */
#define ZARVEL_BAD_ARGUMENT (-2)
/* The reader's status bytes: the reader (and the simulator, rfreader-sim)
 * answers with one of these. Any other byte is passed through unchanged. */
/* No tag, or no tag of the kind the command serves, in the field. */
#define ZARVEL_STATUS_NO_TAG 0x01
/* The tag refused the password. */
#define ZARVEL_STATUS_WRONG_PASSWORD 0x02
/* The tag refused the write: the word or block is write-protected, locked,
 * or needs a password that was not presented. */
#define ZARVEL_STATUS_WRITE_REFUSED 0x03
/* An address, word, page or count lies outside the tag. */
#define ZARVEL_STATUS_OUT_OF_RANGE 0x04
/* The reader could not store the tag's new contents; the tag is unchanged. */
#define ZARVEL_STATUS_STORE_FAILED 0x05
/* The tag refused the read: it needs a password that was not presented. */
#define ZARVEL_STATUS_READ_REFUSED 0x06
/* The reader received a malformed request or one with a wrong checksum. */
#define ZARVEL_STATUS_BAD_REQUEST 0x10
/* The reader does not know the command code. */
#define ZARVEL_STATUS_UNKNOWN_COMMAND 0x11
/* The request's payload has the wrong length or form. */
#define ZARVEL_STATUS_BAD_PAYLOAD 0x12

/* readersta's first output, always. */
#define ZARVEL_READERSTA_ID 513

/* Time-outs, in milliseconds. A read of one reply byte waits at most
 * ZARVEL_READ_TIMEOUT_MS. Reading one whole reply stops at an overall
 * deadline, even when the device keeps sending characters without completing
 * a frame. The deadline follows the port's rate (baud, as the driver reports
 * it), so that it never cuts the longest exchange on a slow line:
 *
 *   wire_ms  = ceil((ZARVEL_LONGEST_REQUEST_CHARS + ZARVEL_LONGEST_REPLY_CHARS)
 *                   * ZARVEL_BITS_PER_CHAR * 1000 / baud)
 *   deadline = max(ZARVEL_REPLY_DEADLINE_MS, ZARVEL_READ_TIMEOUT_MS + 2 * wire_ms)
 *
 * The read time-out lets the reader start answering; the factor 2 covers
 * parity, a second stop bit and pauses. From 4800 baud up, and when the rate
 * cannot be told, the deadline is ZARVEL_REPLY_DEADLINE_MS (5 s; the longest
 * reply takes about 275 ms at 9600 baud). At 2400 baud it is 5910 ms, at
 * 1200 baud 10318 ms, at 600 baud 19134 ms, at 300 baud 36768 ms. */
#define ZARVEL_READ_TIMEOUT_MS 1500
#define ZARVEL_REPLY_DEADLINE_MS 5000
/* Longest request frame (255 payload characters) and longest reply frame
 * (127 data bytes), in characters. */
#define ZARVEL_LONGEST_REQUEST_CHARS 265
#define ZARVEL_LONGEST_REPLY_CHARS 264
/* Bits a character takes on the wire: start bit, 8 data bits, stop bit. */
#define ZARVEL_BITS_PER_CHAR 10

KIT_EXTERN_C_BEGIN

/* ---- Serial port ------------------------------------------------------ */

/* Opens and configures the port named by a port string in the mode syntax
 * "COMn:baud,parity,data,stop" (e.g. "COM1:9600,N,8,1"). The device name is
 * the first four characters of the string (or the whole string if shorter).
 * The settings are parsed over one line-settings record shared by every open:
 * members the string does not set keep what earlier opens left, and a
 * malformed string is not reported. The port is opened exclusively, set to
 * raw 8-bit transfer without flow control, both directions are purged, and
 * one-byte reads time out after ZARVEL_READ_TIMEOUT_MS.
 * Rates (POSIX): every rate the terminal interface names (50 to 4000000
 * baud), and on Linux any other positive rate through termios2; the rate
 * the driver reports must come within 2 % of the one asked. Parity letters
 * N, E, O, M (mark) and S (space); mark and space need the platform's
 * CMSPAR. On Windows the line settings go to SetCommState unchecked.
 * Returns the reader handle (> 0), or -1 when the device cannot be opened
 * (it does not exist, or it is open already), when (POSIX) the port cannot
 * run at the record's rate or parity (a rate of 0 or below included), when
 * `port_string` is null, or when memory runs out. */
KIT_EXPORT int32_t KIT_CALL opencomm(const char* port_string);

/* Opens COM<port+1> at `baud` baud, no parity, 8 data bits, 1 stop bit
 * (the port string "COM%d:%d,N,8,1"). `port` is 0-based: 0 is COM1.
 * Returns the reader handle, or -1 when the open fails (see opencomm) or
 * `port` lies outside 0 to 8. */
KIT_EXPORT int32_t KIT_CALL auto_init(int32_t port, int32_t baud);

/* Finds the reader: opens COM1 to COM4 in turn at 9600 baud and probes each
 * with turn_off(). The first port whose probe returns 0 stays open: its
 * 0-based index is stored in *port and its handle returned. Every other port
 * that opened is closed again. Returns -1 when no port answers; *port is
 * then not written. A silent port costs one read time-out (1.5 s). `port`
 * may be null: the reader is found all the same and its index not stored. */
KIT_EXPORT int32_t KIT_CALL auto_open(int32_t* port);

/* Closes a reader handle. Returns nonzero when the port was closed, 0 when
 * closing failed, and 0 without doing anything for a handle of 0 or less.
 * The handle must not be used again. */
KIT_EXPORT int32_t KIT_CALL closecomm(int32_t handle);

/* ---- Reader control --------------------------------------------------- */

/* Switches the reader on (command 0x25, no payload, no reply data).
 * Returns the result of the exchange; a reply carrying data gives 34. */
KIT_EXPORT int32_t KIT_CALL turn_on(int32_t handle);

/* Switches the reader off (command 0x26, no payload, no reply data); also the
 * presence probe of auto_open(). Returns the result of the exchange. */
KIT_EXPORT int32_t KIT_CALL turn_off(int32_t handle);

/* Reads three bytes of reader state (command 0x29). Stores
 * ZARVEL_READERSTA_ID (513) in *first in every case. When the reply delivers
 * exactly 3 bytes: *second = byte 0, *third = byte 1 * 256 + byte 2 (when
 * `third` is not null), and the result is the reader status (outputs filled
 * even when it is nonzero). Otherwise *second = 0, *third = 0 (when not
 * null) and the result is -1. `first` and `second` must be valid. */
KIT_EXPORT int32_t KIT_CALL readersta(int32_t handle, int32_t* first, int32_t* second,
                                      int32_t* third);

/* Sounds the reader's beeper (command 0x27). The payload is the first two
 * characters of `value` in upper-case hex, zero-padded to at least two
 * digits: 10 sends 0A, 256 sends 10, -1 sends FF. Up to 2 reply bytes are
 * accepted and discarded. Returns the result of the exchange. */
KIT_EXPORT int32_t KIT_CALL dv_beep(int32_t handle, int32_t value);

/* ---- Tag commands ------------------------------------------------------
 * Each sends one request and returns the result of the exchange, or
 * ZARVEL_BAD_ARGUMENT (nothing sent) for an argument outside its field.
 * Reply data: when a valid reply arrives its data bytes are copied into the
 * caller's buffer even when the status is nonzero, so check the result
 * first. A reply with fewer bytes than asked writes only those and leaves the
 * rest of the buffer as it was (the caller is not told how many came); a
 * reply with more fails with 34 and leaves the buffer untouched. One reply
 * carries at most 127 data bytes. Commands that expect no data for the
 * caller take the reply into scratch memory and drop it; so does a read
 * command given a null buffer (the exchange runs, its status is returned,
 * the data is dropped). Other buffers are the caller's and are not
 * validated: a null byte string to write is allowed only with a count of
 * 0. */

/* EM4100: reads the tag's 5-byte ID into `id` (command 0x0123). */
KIT_EXPORT int32_t KIT_CALL rdid_4100(int32_t handle, uint8_t* id);

/* EM4150: reads the tag's 4-byte ID (serial) into `id` (command 0x0023). */
KIT_EXPORT int32_t KIT_CALL rdid_4150(int32_t handle, uint8_t* id);

/* EM4150: presents the 4-byte password, sent in memory order (0x0020). */
KIT_EXPORT int32_t KIT_CALL csc_4150(int32_t handle, const uint8_t* password);

/* EM4150: reads `count` (0 to 245) bytes from word `first_word` (0 to 255)
 * into `buffer` (0x0022, payload word and count as 2 digits each). */
KIT_EXPORT int32_t KIT_CALL rd_4150(int32_t handle, int32_t first_word, int32_t count,
                                    uint8_t* buffer);

/* EM4150: writes `count` (0 to 126) bytes of `data` from word `first_word`
 * (0 to 255) on (0x0021, payload word as 2 digits, then the data). */
KIT_EXPORT int32_t KIT_CALL wr_4150(int32_t handle, int32_t first_word, int32_t count,
                                    const uint8_t* data);

/* EM4150: sends the 4 bytes at `first` then the 4 bytes at `second`
 * (0x0024); the reader takes them as current and new password. */
KIT_EXPORT int32_t KIT_CALL wsc_4150(int32_t handle, const uint8_t* first, const uint8_t* second);

/* iButton: reads the 8-byte ROM ID into `id` (0x1023). */
KIT_EXPORT int32_t KIT_CALL rdid_ib(int32_t handle, uint8_t* id);

/* DS1991: presents the 16-byte password block (0x1020). */
KIT_EXPORT int32_t KIT_CALL lsc_ib91(int32_t handle, const uint8_t* block);

/* DS1991: reads `count` (0 to 245) bytes at `address` (0 to 255) (0x1022). */
KIT_EXPORT int32_t KIT_CALL rd_ib91(int32_t handle, int32_t address, int32_t count,
                                    uint8_t* buffer);

/* DS1991: writes `count` (0 to 126) bytes at `address` (0 to 255) (0x1021). */
KIT_EXPORT int32_t KIT_CALL wr_ib91(int32_t handle, int32_t address, int32_t count,
                                    const uint8_t* data);

/* DS1991: writes the 16-byte block under `selector`, of which only bits 6
 * and 7 are sent (00, 40, 80 or C0) (0x1024). Accepts up to 8 reply bytes. */
KIT_EXPORT int32_t KIT_CALL wsc_ib91(int32_t handle, int32_t selector, const uint8_t* block);

/* DS1992: reads `count` (0 to 245) bytes at `address` (0 to 65535) (0x1122). */
KIT_EXPORT int32_t KIT_CALL rd_ib92(int32_t handle, int32_t address, int32_t count,
                                    uint8_t* buffer);

/* DS1992: writes `count` (0 to 125) bytes at `address` (0 to 65535) (0x1121). */
KIT_EXPORT int32_t KIT_CALL wr_ib92(int32_t handle, int32_t address, int32_t count,
                                    const uint8_t* data);

/* T5557: reads the 8-byte ID: the page read of page 1, 8 bytes (0x0223,
 * payload "0108"). Bytes 4 to 7 are the tag's serial. */
KIT_EXPORT int32_t KIT_CALL rdid_t5557(int32_t handle, uint8_t* id);

/* T5557: reads `count` (0 to 245) bytes of page `page` (0 to 255) (0x0223).
 * Page 0 with 24 bytes is the 24 bytes of user data a key record uses. */
KIT_EXPORT int32_t KIT_CALL rdpage_t5557(int32_t handle, int32_t page, int32_t count,
                                         uint8_t* buffer);

/* T5557: read with two one-byte fields (0 to 255 each) and a count (0 to
 * 245) (0x0222). */
KIT_EXPORT int32_t KIT_CALL rd_t5557(int32_t handle, int32_t field1, int32_t field2, int32_t count,
                                     uint8_t* buffer);

/* T5557: write with two one-byte fields (0 to 255 each) and `count` (0 to
 * 125) data bytes (0x0221). Field 1 = 1, field 2 = 2 with 24 bytes writes
 * the 24 bytes that the page-0 read returns. */
KIT_EXPORT int32_t KIT_CALL wr_t5557(int32_t handle, int32_t field1, int32_t field2, int32_t count,
                                     const uint8_t* data);

/* T5557: presents the 4-byte password (0x0220). */
KIT_EXPORT int32_t KIT_CALL lsc_t5557(int32_t handle, const uint8_t* password);

/* T5557: writes the 4-byte password: the wr_t5557 request with field 1 = 7
 * and field 2 = the low byte of `option` (0x0221). */
KIT_EXPORT int32_t KIT_CALL wsc_t5557(int32_t handle, int32_t option, const uint8_t* password);

/* ---- Hex and memory utilities ----------------------------------------- */

/* Copies `count` bytes from `source` to `destination` (note the order:
 * source first). Overlapping regions are copied correctly. A negative count
 * or equal pointers do nothing.
 * On ELF systems this routine is exported as zarvel_memcpy and as the
 * non-default symbol version memcpy@ZARVEL_1 (reach it with
 * dlvsym(handle, "memcpy", "ZARVEL_1")), so that it never replaces the
 * standard memcpy of a program linked with the library. The Windows DLL
 * exports it as memcpy. */
KIT_EXPORT void KIT_CALL zarvel_memcpy(const void* source, void* destination, int32_t count);

/* Converts up to `count` pairs of hex characters (either case) at `text` into
 * bytes at `buffer`, stopping at the first pair that is not two hex digits
 * (a NUL included). Bytes past the last one written keep their contents.
 * Always returns 0. */
KIT_EXPORT int32_t KIT_CALL strtohex(const char* text, uint8_t* buffer, int32_t count);

/* Writes the 2 * count upper-case hex characters of `count` bytes, high
 * nibble first, with no terminator. A count of 0 or less writes nothing.
 * Always returns 0. */
KIT_EXPORT int32_t KIT_CALL hextostr(const uint8_t* bytes, char* text, int32_t count);

/* Returns the value of the leading upper-case hex digits of `text`, at most
 * `digits` of them (values above 8 act as 8; 0 or less reads nothing and
 * returns 0). Reading stops at the first other character, lower-case letters
 * included. Eight digits fill the 32 bits (FFFFFFFF gives -1). */
KIT_EXPORT int32_t KIT_CALL hextoint(const char* text, int32_t digits);

/* ---- Results in words ------------------------------------------------ */

/* A short English text saying what a result of this library means: success,
 * ZARVEL_WRITE_FAILED, ZARVEL_BAD_ARGUMENT, ZARVEL_FRAME_FAILURE and each
 * ZARVEL_STATUS_ byte. Any other reader status byte (1 to 255) reads as a
 * reader status with no known meaning, and any other number as not a result
 * of this library. Never NULL; the text is static and must not be freed. */
KIT_EXPORT const char* KIT_CALL zarvel_status_text(int32_t status);

KIT_EXTERN_C_END

#endif
