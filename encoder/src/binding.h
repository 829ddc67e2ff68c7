// The encoder's table of declared library functions.
//
// Every function of the key-card library (BRISAL.DLL), the reader link library
// (zarvel.dll) and the contact-card library (mwic_32.dll) that the program names is an
// entry here, given by library file and exact entry name. Nothing is loaded at start: an
// entry is bound at its first call (library loaded by file name, entry looked up by
// name) and keeps its slot from then on, so later calls go straight to the function. A
// library or entry that cannot be found throws BindError from the call and leaves the
// slot empty, so the next call tries again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit_abi.h"
#include "tovix/fields.h"

namespace tovix {

/// The three libraries of the table.
enum class Library { Brisal, Zarvel, Mwic32 };

/// The file name under which a library is declared: "BRISAL.DLL", "zarvel.dll",
/// "mwic_32.dll".
const char* declared_file(Library library);

/// The declared entries, in declaration order. Brisal's group (with Zarvel's one entry
/// between wr_csc_4150 and rdkey_ib91), then the contact-card library's.
enum class Entry : std::size_t {
    // BRISAL.DLL, and zarvel.dll for rd_4150
    rdkey_4150,
    wrkey_4150,
    wr_csc_4150,
    rd_4150,
    rdkey_ib91,
    wrkey_ib91,
    rdkey_t5557,
    wrkey_t5557,
    rdkey_4442,
    wrkey_4442,
    select_mif1,
    rd_mif1,
    wr_mif1,
    rdkey_mif1,
    wrkey_mif1,
    rdrec_4150,
    wrkey_ib96,
    rdrec_ib96,
    wrkey_c64,
    rdrec_c64,
    rdrec_mif1,
    // mwic_32.dll
    srd_4442,
    swr_4442,
    prd_4442,
    pwr_4442,
    chk_4442,
    csc_4442,
    wsc_4442,
    rsc_4442,
    rsct_4442,
    asc_hex,
    hex_asc,
    asc_asc,
    ic_encrypt,
    ic_decrypt,
    swr_24c64,
    srd_24c64,
    chk_24c64,
    swr_eeprom,
    srd_eeprom,
    DES_Encrypt,
    DES_Decrypt,
    auto_init,
    ic_init,
    get_status,
    set_baud,
    cmp_dvsc,
    srd_dvsc,
    swr_dvsc,
    setsc_md,
    turn_on,
    turn_off,
    srd_ver,
    auto_pull,
    dv_beep,
    ic_exit,
};

/// Number of declared entries.
inline constexpr std::size_t kEntryCount = 56;

/// One declared entry: its library and exact entry name.
struct Declaration {
    Library library;
    const char* name;
};

/// All declarations, indexed by Entry.
const std::array<Declaration, kEntryCount>& declarations();

/// The declaration of one entry.
inline const Declaration& declaration(Entry entry) {
    return declarations()[static_cast<std::size_t>(entry)];
}

/// Why an entry could not be bound.
enum class BindFailure { FileNotFound, EntryPointNotFound };

/// "File not found" or "Entry point not found". Never null.
const char* bind_failure_text(BindFailure failure);

/// A library that could not be loaded, or an entry it does not export. what() names the
/// failure, the entry and the library (declared and platform file name).
class BindError : public std::runtime_error {
  public:
    BindError(BindFailure failure, Library library, std::string entry);
    BindFailure failure() const noexcept { return failure_; }
    Library library() const noexcept { return library_; }
    const std::string& entry() const noexcept { return entry_; }

  private:
    BindFailure failure_;
    Library library_;
    std::string entry_;
};

/// How the table loads a library and finds an entry (the platform's by default; tests
/// may wrap it to watch the look-ups).
struct LibraryLoader {
    /// Loads a library by its declared file name; nullptr when it cannot be found.
    void* (*load)(std::string_view declared);
    /// Finds an entry by exact name; nullptr when the library does not export it.
    void* (*find)(void* library, const char* entry);
};

/// The platform's loader (platform/dynlib.h).
LibraryLoader platform_loader();

/// The table: one resolution slot per declared entry, empty at construction.
class BindingTable {
  public:
    explicit BindingTable(LibraryLoader loader = platform_loader());

    /// Address of the entry's function: the slot's if it is bound, otherwise loads the
    /// library, looks the entry up and fills the slot. Throws BindError (slot stays empty)
    /// when the library or the entry cannot be found.
    void* resolve(Entry entry);

    /// True once the entry's slot holds an address.
    bool is_bound(Entry entry) const;

    /// The platform's last error value as recorded after the latest call through a stub.
    int last_dll_error() const { return last_dll_error_; }

    // Call stubs of the entries the encoder calls. Each binds its entry at its first
    // call (throwing BindError as resolve does) and returns the function's result.

    /// mwic_32 auto_init(port, baud): a device handle above 0, else a failure.
    std::int32_t auto_init(std::int32_t port, std::int32_t baud);
    /// mwic_32 dv_beep(handle, length): sounds the beeper.
    std::int32_t dv_beep(std::int32_t handle, std::int32_t length);
    /// mwic_32 ic_exit(handle): closes the reader.
    std::int32_t ic_exit(std::int32_t handle);
    /// mwic_32 asc_hex(text, dest, count): hex text to count bytes.
    std::int32_t asc_hex(const char* text, unsigned char* dest, std::int32_t count);
    /// mwic_32 hex_asc(src, text, count): count bytes to 2*count hex characters.
    std::int32_t hex_asc(const unsigned char* src, char* text, std::int32_t count);
    /// Brisal rdkey_4442(handle, record): reads the 24-byte key record; negative fails.
    std::int32_t rdkey_4442(std::int32_t handle, unsigned char* record);
    /// Brisal wrkey_4442(handle, record): sets byte 23 and writes the record; negative
    /// fails.
    std::int32_t wrkey_4442(std::int32_t handle, unsigned char* record);

  private:
    struct Slot {
        void* library = nullptr;
        void* address = nullptr;
    };

    template <typename Fn> Fn* function(Entry entry) {
        return reinterpret_cast<Fn*>(resolve(entry));
    }
    void record_last_error();

    LibraryLoader loader_;
    std::array<Slot, kEntryCount> slots_{};
    int last_dll_error_ = 0;
};

/// The program-wide table the encoder form calls through.
BindingTable& program_table();

/// asc_hex and hex_asc through the program-wide table, for the field conversions. The
/// functions throw BindError when their entry cannot be bound.
HexFunctions program_hex_functions();

} // namespace tovix
