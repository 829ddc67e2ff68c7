// The table of declared library functions and its call stubs.
#include "binding.h"

#include "platform/dynlib.h"

namespace tovix {

namespace {

// One-letter aliases keep each row of the declaration table short.
constexpr Library B = Library::Brisal;
constexpr Library Z = Library::Zarvel;
constexpr Library M = Library::Mwic32;

// Same order as enum class Entry.
constexpr std::array<Declaration, kEntryCount> kDeclarations = {{
    {B, "rdkey_4150"},  {B, "wrkey_4150"}, {B, "wr_csc_4150"}, {Z, "rd_4150"},
    {B, "rdkey_ib91"},  {B, "wrkey_ib91"}, {B, "rdkey_t5557"}, {B, "wrkey_t5557"},
    {B, "rdkey_4442"},  {B, "wrkey_4442"}, {B, "select_mif1"}, {B, "rd_mif1"},
    {B, "wr_mif1"},     {B, "rdkey_mif1"}, {B, "wrkey_mif1"},  {B, "rdrec_4150"},
    {B, "wrkey_ib96"},  {B, "rdrec_ib96"}, {B, "wrkey_c64"},   {B, "rdrec_c64"},
    {B, "rdrec_mif1"},

    {M, "srd_4442"},    {M, "swr_4442"},   {M, "prd_4442"},    {M, "pwr_4442"},
    {M, "chk_4442"},    {M, "csc_4442"},   {M, "wsc_4442"},    {M, "rsc_4442"},
    {M, "rsct_4442"},   {M, "asc_hex"},    {M, "hex_asc"},     {M, "asc_asc"},
    {M, "ic_encrypt"},  {M, "ic_decrypt"}, {M, "swr_24c64"},   {M, "srd_24c64"},
    {M, "chk_24c64"},   {M, "swr_eeprom"}, {M, "srd_eeprom"},  {M, "DES_Encrypt"},
    {M, "DES_Decrypt"}, {M, "auto_init"},  {M, "ic_init"},     {M, "get_status"},
    {M, "set_baud"},    {M, "cmp_dvsc"},   {M, "srd_dvsc"},    {M, "swr_dvsc"},
    {M, "setsc_md"},    {M, "turn_on"},    {M, "turn_off"},    {M, "srd_ver"},
    {M, "auto_pull"},   {M, "dv_beep"},    {M, "ic_exit"},
}};

// Ties kEntryCount to the enum's last value, ic_exit. The table order itself must still match
// Entry by hand, because each entry's declaration is looked up through its enum value.
static_assert(static_cast<std::size_t>(Entry::ic_exit) + 1 == kEntryCount);

// Builds the BindError text from the declared file name and the platform's file name for it. A
// missing file reads "File not found: mwic_32.dll (platform name), needed for auto_init"; a
// missing entry reads "Entry point not found: auto_init in ...".
std::string bind_message(BindFailure failure, Library library, const std::string& entry) {
    const std::string file = declared_file(library);
    const std::string where = file + " (" + platform::library_file_name(file) + ")";
    if (failure == BindFailure::FileNotFound)
        return std::string(bind_failure_text(failure)) + ": " + where + ", needed for " + entry;
    return std::string(bind_failure_text(failure)) + ": " + entry + " in " + where;
}

using AutoInit = std::int32_t KIT_CALL(std::int32_t, std::int32_t);
using HandleInt = std::int32_t KIT_CALL(std::int32_t, std::int32_t);
using HandleOnly = std::int32_t KIT_CALL(std::int32_t);
using AscHex = std::int32_t KIT_CALL(const char*, unsigned char*, std::int32_t);
using HexAsc = std::int32_t KIT_CALL(const unsigned char*, char*, std::int32_t);
using KeyRecordCall = std::int32_t KIT_CALL(std::int32_t, unsigned char*);

// These free functions use the library's calling convention and forward to program_table(). That
// lets HexFunctions hold them as plain function pointers, while each call still records the last
// error in that table.
std::int32_t KIT_CALL program_asc_hex(const char* text, unsigned char* dest, std::int32_t count) {
    return program_table().asc_hex(text, dest, count);
}

std::int32_t KIT_CALL program_hex_asc(const unsigned char* src, char* text, std::int32_t count) {
    return program_table().hex_asc(src, text, count);
}

} // namespace

// Maps each Library to its declared file name. The return after the switch covers a value outside
// the enum.
const char* declared_file(Library library) {
    switch (library) {
    case Library::Brisal:
        return "BRISAL.DLL";
    case Library::Zarvel:
        return "zarvel.dll";
    case Library::Mwic32:
        return "mwic_32.dll";
    }
    return "unknown library";
}

const std::array<Declaration, kEntryCount>& declarations() {
    return kDeclarations;
}

const char* bind_failure_text(BindFailure failure) {
    switch (failure) {
    case BindFailure::FileNotFound:
        return "File not found";
    case BindFailure::EntryPointNotFound:
        return "Entry point not found";
    }
    return "unknown binding failure";
}

BindError::BindError(BindFailure failure, Library library, std::string entry)
    : std::runtime_error(bind_message(failure, library, entry)), failure_(failure),
      library_(library), entry_(std::move(entry)) {}

// Pairs the platform's real library loading and symbol lookup. Tests can build a BindingTable with
// their own LibraryLoader instead.
LibraryLoader platform_loader() {
    return {&platform::load_library, &platform::find_entry};
}

// Stores the loader only; no library is loaded until resolve is asked for an entry.
BindingTable::BindingTable(LibraryLoader loader) : loader_(loader) {}

// Caches per entry: a slot that already holds an address returns it at once. Otherwise the
// declared library is loaded and the name looked up. The slot is filled only when both succeed, so
// a failed bind leaves it empty and the next call tries again.
void* BindingTable::resolve(Entry entry) {
    Slot& slot = slots_[static_cast<std::size_t>(entry)];
    if (slot.address != nullptr) return slot.address;
    const Declaration& d = declaration(entry);
    void* library = loader_.load(declared_file(d.library));
    if (library == nullptr) throw BindError(BindFailure::FileNotFound, d.library, d.name);
    void* address = loader_.find(library, d.name);
    if (address == nullptr) throw BindError(BindFailure::EntryPointNotFound, d.library, d.name);
    slot.library = library;
    slot.address = address;
    return address;
}

bool BindingTable::is_bound(Entry entry) const {
    return slots_[static_cast<std::size_t>(entry)].address != nullptr;
}

// Called right after each library call, so the saved platform error belongs to that call and not
// to later work.
void BindingTable::record_last_error() {
    last_dll_error_ = platform::last_error();
}

// Every stub follows the same pattern: call the entry through function<>, record the platform's
// last error, and return the library's result unchanged.
std::int32_t BindingTable::auto_init(std::int32_t port, std::int32_t baud) {
    const std::int32_t result = function<AutoInit>(Entry::auto_init)(port, baud);
    record_last_error();
    return result;
}

std::int32_t BindingTable::dv_beep(std::int32_t handle, std::int32_t length) {
    const std::int32_t result = function<HandleInt>(Entry::dv_beep)(handle, length);
    record_last_error();
    return result;
}

std::int32_t BindingTable::ic_exit(std::int32_t handle) {
    const std::int32_t result = function<HandleOnly>(Entry::ic_exit)(handle);
    record_last_error();
    return result;
}

std::int32_t BindingTable::asc_hex(const char* text, unsigned char* dest, std::int32_t count) {
    const std::int32_t result = function<AscHex>(Entry::asc_hex)(text, dest, count);
    record_last_error();
    return result;
}

std::int32_t BindingTable::hex_asc(const unsigned char* src, char* text, std::int32_t count) {
    const std::int32_t result = function<HexAsc>(Entry::hex_asc)(src, text, count);
    record_last_error();
    return result;
}

std::int32_t BindingTable::rdkey_4442(std::int32_t handle, unsigned char* record) {
    const std::int32_t result = function<KeyRecordCall>(Entry::rdkey_4442)(handle, record);
    record_last_error();
    return result;
}

std::int32_t BindingTable::wrkey_4442(std::int32_t handle, unsigned char* record) {
    const std::int32_t result = function<KeyRecordCall>(Entry::wrkey_4442)(handle, record);
    record_last_error();
    return result;
}

// One table per process, built on the first call and shared by every later caller, including the
// hex stubs above.
BindingTable& program_table() {
    static BindingTable table;
    return table;
}

// Gives fields_to_record and record_to_fields hex conversions backed by the program-wide table.
HexFunctions program_hex_functions() {
    return {&program_asc_hex, &program_hex_asc};
}

} // namespace tovix
