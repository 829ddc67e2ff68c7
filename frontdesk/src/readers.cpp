// The RF reader and the contact reader as owned objects.
#include <cctype>
#include <mutex>

#include "frontdesk.h"
#include "kit_abi.h"
#include "mwic_32.h"
#include "platform/library.h"
#include "zarvel.h"

namespace frontdesk {
namespace {

using OpenFn = std::int32_t(KIT_CALL*)(std::int32_t, std::int32_t);
using BeepFn = std::int32_t(KIT_CALL*)(std::int32_t, std::int32_t);

// Zarvel keeps one line-settings record for every open, so opens never overlap.
std::mutex& open_lock() {
    // The one mutex shared by RfReader's constructor, RfReader::find and ContactReader's
    // constructor, so opencomm, auto_open and mwic_32's auto_init never run at the same time.
    // Being a function-local static, it is built on first use.
    static std::mutex lock;
    return lock;
}

// Casts the address from find_export to the function type Fn. A missing export gives a null Fn,
// which each caller tests before calling.
template <typename Fn> Fn entry(platform::Library library, const char* name) {
    return reinterpret_cast<Fn>(platform::find_export(library, name));
}

} // namespace

// Only "COM" in any letter case followed by one digit from 1 to 9 passes. "com3" gives port_ 3,
// while "COM0", "COM10" or "LPT1" throw invalid_argument before any open is tried.
RfReader::RfReader(std::string_view port) {
    if (port.size() != 4 || std::toupper(static_cast<unsigned char>(port[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(port[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(port[2])) != 'M' || port[3] < '1' || port[3] > '9')
        throw std::invalid_argument("port must be COM1 to COM9, not '" + std::string(port) + "'");
    port_ = port[3] - '0';
    // The settings are always built in upper case from the number, e.g. input "com3" gives
    // "COM3:9600,N,8,1".
    const std::string settings = "COM" + std::to_string(port_) + ":9600,N,8,1";
    {
        std::lock_guard<std::mutex> hold(open_lock());
        handle_ = opencomm(settings.c_str());
    }
    // A handle of zero or below is a failure code. It is kept for ReaderError, and handle_ becomes
    // -1, the value every other member treats as no open port.
    if (handle_ <= 0) {
        const std::int32_t code = handle_;
        handle_ = -1;
        throw ReaderError(code, "cannot open COM" + std::to_string(port_) +
                                    " (missing, or in use by another program)");
    }
}

RfReader RfReader::find() {
    std::int32_t index = -1;
    std::int32_t handle = -1;
    {
        std::lock_guard<std::mutex> hold(open_lock());
        // auto_open writes the index of the port that answered. The reader keeps index + 1 as its
        // port number.
        handle = auto_open(&index);
    }
    if (handle <= 0) throw ReaderError(handle, "no reader answered on COM1 to COM4");
    return RfReader(handle, index + 1);
}

// The source is left with -1, so its destructor and any later beep do not touch the moved handle.
RfReader::RfReader(RfReader&& other) noexcept : handle_(other.handle_), port_(other.port_) {
    other.handle_ = -1;
}

RfReader& RfReader::operator=(RfReader&& other) noexcept {
    if (this != &other) {
        // The port this object held is closed before it takes the other's. A self-move is skipped
        // so that a handle is never closed while it is still kept.
        if (handle_ > 0) closecomm(handle_);
        handle_ = other.handle_;
        port_ = other.port_;
        other.handle_ = -1;
    }
    return *this;
}

RfReader::~RfReader() {
    if (handle_ > 0) closecomm(handle_);
}

// dv_beep is looked up in the Zarvel library on every call. A missing entry returns
// ZARVEL_WRITE_FAILED instead of calling through null.
std::int32_t RfReader::beep(std::int32_t length) noexcept {
    const auto beep = entry<BeepFn>(platform::Library::zarvel, "dv_beep");
    if (beep == nullptr) return ZARVEL_WRITE_FAILED;
    return beep(handle_, length);
}

std::string RfReader::port_name() const {
    return "COM" + std::to_string(port_);
}

ContactReader::ContactReader(std::int32_t port, std::int32_t baud) {
    // auto_init is taken from mwic_32 itself, so the open does not land on Zarvel's export of the
    // same name.
    const auto open = entry<OpenFn>(platform::Library::mwic_32, "auto_init");
    if (open == nullptr)
        throw ReaderError(MWIC_E_NO_READER, "the contact reader library mwic_32 is not loaded");
    std::int32_t device = 0;
    {
        std::lock_guard<std::mutex> hold(open_lock());
        device = open(port, baud);
    }
    if (device <= 0)
        throw ReaderError(device, "cannot open the contact reader: " +
                                      meaning(device, ReaderKind::contact));
    // device_ is set only after a successful open, so a failed constructor stores nothing.
    device_ = device;
}

ContactReader::ContactReader(ContactReader&& other) noexcept : device_(other.device_) {
    // For the contact reader, 0 marks no device (the RF reader uses -1). Both classes close only
    // when the value is above zero.
    other.device_ = 0;
}

ContactReader& ContactReader::operator=(ContactReader&& other) noexcept {
    if (this != &other) {
        if (device_ > 0) ic_exit(device_);
        device_ = other.device_;
        other.device_ = 0;
    }
    return *this;
}

ContactReader::~ContactReader() {
    if (device_ > 0) ic_exit(device_);
}

std::int32_t ContactReader::beep(std::int32_t length) noexcept {
    const auto beep = entry<BeepFn>(platform::Library::mwic_32, "dv_beep");
    // Without mwic_32's dv_beep the call reports MWIC_E_NO_READER rather than reaching the RF
    // library's entry.
    if (beep == nullptr) return MWIC_E_NO_READER;
    return beep(device_, length);
}

} // namespace frontdesk
