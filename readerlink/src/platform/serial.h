// The serial-port interface that the reader link's protocol code uses.
//
// One implementation per platform (serial_posix.cpp, serial_win32.cpp), chosen
// by the build. Protocol and command code include this header only, never an
// OS header. A port handle is the platform's own handle of the open port as a
// 32-bit signed integer: valid when greater than 0. Only open_port uses the
// heap (and may throw std::bad_alloc, which the open exports catch); the rest
// is noexcept, so the reader commands can raise nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvel::platform {

using PortHandle = std::int32_t;

// Read time-out of one byte, in milliseconds.
inline constexpr int kReadTimeoutMs = 1500;

// Opens the port described by a port string in the mode syntax
// "COMn:baud,parity,data,stop" and configures it: exclusive open, the line
// settings of the string applied over the library's shared line-settings
// record (members the string does not set keep earlier values), driver queues,
// both directions purged, 1500 ms one-byte read time-out. The device name is
// the first four characters of the string (or the whole string if shorter).
// Returns the handle, or -1 when the device cannot be opened or cannot run at
// the record's rate and parity (POSIX; on Windows the line settings are not
// checked).
PortHandle open_port(const char* port_string);

// Closes a handle obtained from open_port. Returns nonzero on success, 0 when
// closing failed.
std::int32_t close_port(PortHandle handle) noexcept;

// Drops whatever is queued in both directions (before each exchange).
void purge_port(PortHandle handle) noexcept;

// One write call: writes up to size bytes and stores in *written how many went
// out (possibly fewer than asked). Returns false when the call failed.
bool write_some(PortHandle handle, const std::uint8_t* data, std::size_t size,
                std::size_t* written) noexcept;

// Result of reading one byte.
enum class ReadResult { byte, timeout };

// Reads one byte, waiting at most min(timeout_ms, the port's 1500 ms read
// time-out). An error on the port counts as a time-out (nothing more can come).
ReadResult read_byte(PortHandle handle, std::uint8_t* out, int timeout_ms) noexcept;

// The rate the open port runs at, in baud (what the driver reports), or 0
// when it cannot be told. The exchange sizes its overall deadline by it.
long line_rate(PortHandle handle) noexcept;

// A monotonic clock in milliseconds, for the exchange's overall deadline.
std::int64_t monotonic_ms() noexcept;

} // namespace zarvel::platform
