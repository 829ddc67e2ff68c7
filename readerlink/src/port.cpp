// Port exports: opencomm, auto_init, auto_open, closecomm.
#include <cstdio>

#include "commands.h"
#include "platform/serial.h"
#include "zarvel.h"

namespace zarvel {

std::int32_t open_indexed(std::int32_t port, std::int32_t baud) {
    // Indices above 8 would give a two-digit port number whose first four
    // characters name another device; they are refused.
    if (port < 0 || port > 8) return -1;
    char port_string[32];
    std::snprintf(port_string, sizeof port_string, "COM%1d:%d,N,8,1", port + 1, baud);
    return platform::open_port(port_string);
}

std::int32_t close_handle(std::int32_t handle) noexcept {
    if (handle <= 0) return 0;
    return platform::close_port(handle);
}

namespace {

// Opening a port builds strings (the device path, the mode's fields); an
// allocation failure there is a failed open, never an exception in a C
// caller.
template <class Open> std::int32_t guarded_open(Open&& open) noexcept {
    try {
        return open();
    } catch (...) {
        return -1;
    }
}

} // namespace
} // namespace zarvel

extern "C" {

KIT_EXPORT int32_t KIT_CALL opencomm(const char* port_string) {
    if (port_string == nullptr) return -1;
    return zarvel::guarded_open([&] { return zarvel::platform::open_port(port_string); });
}

KIT_EXPORT int32_t KIT_CALL auto_init(int32_t port, int32_t baud) {
    return zarvel::guarded_open([&] { return zarvel::open_indexed(port, baud); });
}

KIT_EXPORT int32_t KIT_CALL auto_open(int32_t* port) {
    for (int32_t index = 0; index < 4; ++index) {
        const int32_t handle =
            zarvel::guarded_open([&] { return zarvel::open_indexed(index, 9600); });
        if (handle <= 0) continue;
        if (zarvel::reader_off(handle) == ZARVEL_OK) {
            if (port != nullptr) *port = index;
            return handle;
        }
        zarvel::close_handle(handle);
    }
    return -1;
}

KIT_EXPORT int32_t KIT_CALL closecomm(int32_t handle) {
    return zarvel::close_handle(handle);
}

} // extern "C"
