// Win32 serial ports, through the Windows communications API.
//
// The port handle is the HANDLE of the open device as a 32-bit integer (exact
// on 32-bit Windows; kernel handles also fit in 32 bits on 64-bit Windows).
// Every open applies the same configuration, in this order: the line
// settings, 512-byte driver queues, a purge of both directions, the event
// mask, and the time-outs. The results of these five calls are not tested: a
// driver that refuses one of them still gives an open port.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "serial.h"

namespace zarvel::platform {
namespace {

// The line-settings record shared by every open. It is zero when the library
// is loaded; each open fills it from its port string with BuildCommDCBA, so
// members the string does not set keep what earlier opens left. Opens must
// not run concurrently.
DCB g_line_settings{};

// The device name is the first four characters of the port string (COM1 to
// COM9), or the whole string when it is shorter.
constexpr std::size_t kDeviceNameLength = 4;

// Driver queue sizes, in bytes.
constexpr DWORD kInputQueue = 512;
constexpr DWORD kOutputQueue = 512;

// At open: abort pending I/O and clear both queues. Before each exchange:
// clear both queues only.
constexpr DWORD kPurgeAtOpen = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kPurgeQueues = PURGE_TXCLEAR | PURGE_RXCLEAR;

// Events of interest on the port. The library never waits on them itself;
// the mask is set so that a caller sharing the handle sees the usual events.
constexpr DWORD kEventMask = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY;

// Read time-outs in milliseconds. Reads are one byte each, so the interval
// time-out never comes into play; a read with no data returns empty after
// the constant. Writes get 1 ms per byte plus 1 ms, so a write may send only
// part of what it was given.
constexpr DWORD kReadInterval = 10;
constexpr DWORD kReadMultiplier = 0;
constexpr DWORD kWriteMultiplier = 1;
constexpr DWORD kWriteConstant = 1;

HANDLE to_os(PortHandle handle) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

PortHandle from_os(HANDLE handle) {
    return static_cast<PortHandle>(reinterpret_cast<std::intptr_t>(handle));
}

// Sets the read time-outs given and both write values to 1 ms; returns what
// SetCommTimeouts returned.
BOOL set_port_timeouts(HANDLE handle, DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = interval;
    timeouts.ReadTotalTimeoutMultiplier = multiplier;
    timeouts.ReadTotalTimeoutConstant = constant;
    timeouts.WriteTotalTimeoutMultiplier = kWriteMultiplier;
    timeouts.WriteTotalTimeoutConstant = kWriteConstant;
    return SetCommTimeouts(handle, &timeouts);
}

} // namespace

PortHandle open_port(const char* port_string) {
    if (port_string == nullptr) return -1;

    // A malformed mode is not reported: BuildCommDCBA then leaves the record
    // (or part of it) as it was, and the port opens with that.
    std::string device(port_string);
    BuildCommDCBA(device.c_str(), &g_line_settings);
    device.resize(std::min(device.size(), kDeviceNameLength));

    const HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      0, // exclusive
                                      nullptr, OPEN_EXISTING,
                                      0, // synchronous I/O
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;

    SetCommState(handle, &g_line_settings);
    SetupComm(handle, kInputQueue, kOutputQueue);
    PurgeComm(handle, kPurgeAtOpen);
    SetCommMask(handle, kEventMask);
    set_port_timeouts(handle, kReadInterval, kReadMultiplier, kReadTimeoutMs);
    return from_os(handle);
}

std::int32_t close_port(PortHandle handle) noexcept {
    return CloseHandle(to_os(handle));
}

void purge_port(PortHandle handle) noexcept {
    PurgeComm(to_os(handle), kPurgeQueues);
}

bool write_some(PortHandle handle, const std::uint8_t* data, std::size_t size,
                std::size_t* written) noexcept {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD sent = 0;
    const BOOL ok = WriteFile(to_os(handle), data, ask, &sent, nullptr);
    *written = sent;
    return ok != FALSE;
}

// One ReadFile of one byte. The port's own time-out (1500 ms) bounds it. A
// shorter wait is honoured by lowering the read constant for this one read
// and restoring it afterwards; that costs two more calls, so it is done only
// when a shorter wait is asked for (the exchange does so only as its overall
// deadline nears). A wait of 0 or less reads nothing.
ReadResult read_byte(PortHandle handle, std::uint8_t* out, int timeout_ms) noexcept {
    if (timeout_ms <= 0) return ReadResult::timeout;
    const HANDLE port = to_os(handle);
    const bool shorter = timeout_ms < kReadTimeoutMs;
    if (shorter)
        set_port_timeouts(port, kReadInterval, kReadMultiplier, static_cast<DWORD>(timeout_ms));
    DWORD got = 0;
    const BOOL ok = ReadFile(port, out, 1, &got, nullptr);
    if (shorter) set_port_timeouts(port, kReadInterval, kReadMultiplier, kReadTimeoutMs);
    return (ok != FALSE && got == 1) ? ReadResult::byte : ReadResult::timeout;
}

long line_rate(PortHandle handle) noexcept {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(to_os(handle), &dcb)) return 0;
    return static_cast<long>(dcb.BaudRate);
}

std::int64_t monotonic_ms() noexcept {
    return static_cast<std::int64_t>(GetTickCount64());
}

} // namespace zarvel::platform
