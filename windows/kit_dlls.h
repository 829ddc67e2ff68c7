// The kit's DLLs as a Windows application binds them: loaded by file name,
// each entry looked up by its plain export name and called through a
// stdcall (KIT_CALL) function pointer. Nothing here links a kit library.
#pragma once

#include <cstdint>

#include "kit_abi.h"
#include "wintest.h"

namespace kit {

using i32 = std::int32_t;
using u8 = std::uint8_t;

// ---- zarvel.dll: the calls the tests use: the port and control commands,
// the utilities, and the tag commands that issue cards (set a tag's
// password) as a card programming station does.
using opencomm_fn = i32(KIT_CALL*)(const char* port_string);
using auto_init_fn = i32(KIT_CALL*)(i32 port, i32 baud);
using auto_open_fn = i32(KIT_CALL*)(i32* port);
using readersta_fn = i32(KIT_CALL*)(i32 handle, i32* first, i32* second, i32* third);
using dv_beep_fn = i32(KIT_CALL*)(i32 handle, i32 value);
using memcpy_fn = void(KIT_CALL*)(const void* source, void* destination, i32 count);
using strtohex_fn = i32(KIT_CALL*)(const char* text, u8* buffer, i32 count);
using hextostr_fn = i32(KIT_CALL*)(const u8* bytes, char* text, i32 count);
using hextoint_fn = i32(KIT_CALL*)(const char* text, i32 digits);
using handle_fn = i32(KIT_CALL*)(i32 handle);
using bytes_fn = i32(KIT_CALL*)(i32 handle, u8* bytes);
using const_bytes_fn = i32(KIT_CALL*)(i32 handle, const u8* bytes);
using rd_words_fn = i32(KIT_CALL*)(i32 handle, i32 first, i32 count, u8* buffer);
using wr_words_fn = i32(KIT_CALL*)(i32 handle, i32 first, i32 count, const u8* data);
using wsc_4150_fn = i32(KIT_CALL*)(i32 handle, const u8* current, const u8* next);
using rd_t5557_fn = i32(KIT_CALL*)(i32 handle, i32 field1, i32 field2, i32 count, u8* buffer);
using wr_t5557_fn = i32(KIT_CALL*)(i32 handle, i32 field1, i32 field2, i32 count, const u8* data);
using wsc_t5557_fn = i32(KIT_CALL*)(i32 handle, i32 option, const u8* password);

// Binds some of zarvel.dll's exports: each member's default initializer looks up one name, so
// constructing a Zarvel loads the DLL and resolves all twenty-six pointers at once. The stdcall
// test passes a const instance to the Brisal checks, which use it only to open ports with
// auto_init(port index, baud), expecting a handle above zero, and to close them.
struct Zarvel {
    // Must stay the first member. Members are initialized in declaration order, and every entry
    // initializer below calls dll.entry, which would otherwise run on a Library not yet
    // constructed.
    wintest::Library dll{"zarvel.dll"};
    // Each lookup casts to its KIT_CALL type; a mismatched signature unbalances the 32-bit stack,
    // which the stdcall probe test checks export by export.
    opencomm_fn opencomm = dll.entry<opencomm_fn>("opencomm");
    auto_init_fn auto_init = dll.entry<auto_init_fn>("auto_init");
    auto_open_fn auto_open = dll.entry<auto_open_fn>("auto_open");
    handle_fn closecomm = dll.entry<handle_fn>("closecomm");
    handle_fn turn_off = dll.entry<handle_fn>("turn_off");
    readersta_fn readersta = dll.entry<readersta_fn>("readersta");
    dv_beep_fn dv_beep = dll.entry<dv_beep_fn>("dv_beep");
    // The member is named copy but binds the export "memcpy", and it takes the source first and
    // the destination second, the reverse of the C library's memcpy.
    memcpy_fn copy = dll.entry<memcpy_fn>("memcpy");
    strtohex_fn strtohex = dll.entry<strtohex_fn>("strtohex");
    hextostr_fn hextostr = dll.entry<hextostr_fn>("hextostr");
    hextoint_fn hextoint = dll.entry<hextoint_fn>("hextoint");
    bytes_fn rdid_4100 = dll.entry<bytes_fn>("rdid_4100");
    bytes_fn rdid_4150 = dll.entry<bytes_fn>("rdid_4150");
    const_bytes_fn csc_4150 = dll.entry<const_bytes_fn>("csc_4150");
    rd_words_fn rd_4150 = dll.entry<rd_words_fn>("rd_4150");
    wr_words_fn wr_4150 = dll.entry<wr_words_fn>("wr_4150");
    wsc_4150_fn wsc_4150 = dll.entry<wsc_4150_fn>("wsc_4150");
    bytes_fn rdid_ib = dll.entry<bytes_fn>("rdid_ib");
    rd_words_fn rd_ib92 = dll.entry<rd_words_fn>("rd_ib92");
    wr_words_fn wr_ib92 = dll.entry<wr_words_fn>("wr_ib92");
    bytes_fn rdid_t5557 = dll.entry<bytes_fn>("rdid_t5557");
    rd_words_fn rdpage_t5557 = dll.entry<rd_words_fn>("rdpage_t5557");
    rd_t5557_fn rd_t5557 = dll.entry<rd_t5557_fn>("rd_t5557");
    wr_t5557_fn wr_t5557 = dll.entry<wr_t5557_fn>("wr_t5557");
    const_bytes_fn lsc_t5557 = dll.entry<const_bytes_fn>("lsc_t5557");
    wsc_t5557_fn wsc_t5557 = dll.entry<wsc_t5557_fn>("wsc_t5557");

    // True only when every one of the twenty-six pointers is non-null. Callers test it before
    // using any entry, and a member added above but not here goes unchecked.
    bool complete() const {
        return opencomm && auto_init && auto_open && closecomm && turn_off && readersta &&
               dv_beep && copy && strtohex && hextostr && hextoint && rdid_4100 && rdid_4150 &&
               csc_4150 && rd_4150 && wr_4150 && wsc_4150 && rdid_ib && rd_ib92 && wr_ib92 &&
               rdid_t5557 && rdpage_t5557 && rd_t5557 && wr_t5557 && lsc_t5557 && wsc_t5557;
    }
};

// ---- brisal.dll: every export.
using key_fn = i32(KIT_CALL*)(i32 handle, u8* record);
using wr_csc_4150_fn = i32(KIT_CALL*)(i32 handle, i32 first_word, i32 count, const u8* data);
using rdrec_fn = i32(KIT_CALL*)(i32 handle, u8* records, i32* count, i32* first, u8* header);

// Binds brisal.dll's key and record calls the same way. A reader handle must come from whichever
// DLL opened that reader: in the stdcall test, zarvel.dll for the 4150 and T5557 calls and
// mwic_32.dll for the 4442 and C64 calls.
struct Brisal {
    // First for the same initialization-order reason as Zarvel::dll.
    wintest::Library dll{"brisal.dll"};
    key_fn rdkey_4150 = dll.entry<key_fn>("rdkey_4150");
    key_fn wrkey_4150 = dll.entry<key_fn>("wrkey_4150");
    wr_csc_4150_fn wr_csc_4150 = dll.entry<wr_csc_4150_fn>("wr_csc_4150");
    key_fn wrdata_4150 = dll.entry<key_fn>("wrdata_4150");
    key_fn rdkey_t5557 = dll.entry<key_fn>("rdkey_t5557");
    key_fn wrkey_t5557 = dll.entry<key_fn>("wrkey_t5557");
    key_fn rdkey_4442 = dll.entry<key_fn>("rdkey_4442");
    key_fn wrkey_4442 = dll.entry<key_fn>("wrkey_4442");
    key_fn wrdata_c64 = dll.entry<key_fn>("wrdata_c64");
    rdrec_fn rdrec_4150 = dll.entry<rdrec_fn>("rdrec_4150");
    rdrec_fn rdrec_c64 = dll.entry<rdrec_fn>("rdrec_c64");
    handle_fn brisal_issue_4150 = dll.entry<handle_fn>("brisal_issue_4150");
    handle_fn brisal_issue_t5557 = dll.entry<handle_fn>("brisal_issue_t5557");
    handle_fn brisal_issue_4442 = dll.entry<handle_fn>("brisal_issue_4442");

    bool complete() const {
        return rdkey_4150 && wrkey_4150 && wr_csc_4150 && wrdata_4150 && rdkey_t5557 &&
               wrkey_t5557 && rdkey_4442 && wrkey_4442 && wrdata_c64 && rdrec_4150 && rdrec_c64 &&
               brisal_issue_4150 && brisal_issue_t5557 && brisal_issue_4442;
    }
};

// ---- mwic_32.dll: opening and closing the contact reader, and reading card
// memory to see what a write left.
using mwic_open_fn = i32(KIT_CALL*)(i32 port, i32 baud);
using mwic_close_fn = i32(KIT_CALL*)(i32 device);
using srd_fn = i32(KIT_CALL*)(i32 device, i32 offset, i32 length, u8* buffer);

// auto_init(port, baud) returns a device number, positive on success, which srd_4442, srd_24c64
// and ic_exit take. The stdcall test opens a fresh device for each card image it inserts.
struct Mwic {
    wintest::Library dll{"mwic_32.dll"};
    mwic_open_fn auto_init = dll.entry<mwic_open_fn>("auto_init");
    mwic_close_fn ic_exit = dll.entry<mwic_close_fn>("ic_exit");
    srd_fn srd_4442 = dll.entry<srd_fn>("srd_4442");
    srd_fn srd_24c64 = dll.entry<srd_fn>("srd_24c64");

    // Requires only these four pointers, so csc_4442 and wsc_4442 do not affect the result.
    bool complete() const { return auto_init && ic_exit && srd_4442 && srd_24c64; }
};

} // namespace kit
