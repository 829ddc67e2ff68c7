/* Recording fake of mwic_32, for the tests of the programs that call it.
 *
 * Built as ${CMAKE_BINARY_DIR}/fake/libmwic_32.so (CMake target mwic_32_fake;
 * the folder is in the CMake variable MWIC_FAKE_DIR). It exports the same twelve
 * functions as the real library (declared in mwic_32.h, same status codes).
 * A test puts MWIC_FAKE_DIR first in LD_LIBRARY_PATH, so that loading
 * libmwic_32.so by name, or a library linked against it, gets the fake.
 *
 * Environment, read at every call:
 *
 * MWIC_FAKE_LOG=<file>  Each call appends one line, written before the call
 *   takes effect; numbers in decimal, byte strings as upper-case hex:
 *     auto_init <port> <baud>
 *     ic_exit <handle>
 *     dv_beep <handle> <length>
 *     asc_hex "<text>" <count>        (text up to its NUL; '"', '\' and bytes
 *                                      outside 0x21-0x7E as \xNN)
 *     hex_asc <source bytes> <count>
 *     srd_4442 <handle> <offset> <length>
 *     csc_4442 <handle> <length> <code bytes>
 *     wsc_4442 <handle> <length> <code bytes>
 *     swr_4442 <handle> <offset> <length> <data bytes>
 *     srd_24c64 <handle> <offset> <length>
 *     swr_24c64 <handle> <offset> <length> <data bytes>
 *   Byte strings are logged only for lengths 1 to 8192 with a non-null
 *   pointer; otherwise the field is "-". Without the variable nothing is logged.
 *
 * MWIC_FAKE_CARD=<file>  The card the fake serves, held in memory: a card image
 *   of the real library (JSON, as written by mwic-card), or a text of hex
 *   digits (blanks and line breaks ignored) of exactly 256 bytes (an SLE4442
 *   main memory; PSC FFFFFF, counter 7) or 8192 bytes (an AT24C64). Loaded at
 *   the first card call and again whenever the variable's value changes; a
 *   file that cannot be used makes every card call return MWIC_E_IMAGE (with
 *   one line on stderr). Without the variable: an SLE4442 with serial
 *   01 02 03 04 at bytes 28-31, A2 13 10 91 at 0-3, FF elsewhere.
 *
 * MWIC_FAKE_RESULT_<function>=<list>  Forces results, e.g.
 *   MWIC_FAKE_RESULT_auto_init=-103 or MWIC_FAKE_RESULT_srd_24c64=-,-,-106.
 *   The list holds one entry per call of that function, counted from 1 since
 *   the variable last changed value: an integer is returned as the result
 *   and the call has no effect (buffers untouched, card unchanged); "-" lets
 *   the call run normally. Past the end of the list the last entry repeats.
 *
 * Behaviour when not forced: the fake never checks handles (auto_init returns
 * 1); csc_4442 and wsc_4442 accept any 3-byte code (the test reads the code from the
 * log); swr_4442 needs no code and ignores protection; reads and writes check
 * the card family (MWIC_E_WRONG_CARD_TYPE) and the range (MWIC_E_RANGE) like
 * the real library, and swr_24c64 wraps within its 32-byte page like it.
 * Writes change only the fake's memory, never the file. asc_hex and hex_asc
 * convert exactly like the real library. */
#ifndef FAKE_MWIC_32_H
#define FAKE_MWIC_32_H

#include "mwic_32.h"

#endif
