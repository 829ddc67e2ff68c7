// Any line rate on Linux, through the kernel's termios2 interface (BOTHER):
// the POSIX interface only knows the B* constants. Kept in a file of its own
// because the kernel's <asm/termbits.h> and the C library's <termios.h>
// declare the same names.
#pragma once

namespace zarvel::platform::linux_rate {

// Sets both directions of the open terminal `fd` to `baud` (1 or more), all
// other settings kept. Returns false when the driver refuses it.
bool set(int fd, unsigned int baud) noexcept;

// The terminal's output rate in baud, or 0 when it cannot be read.
long get(int fd) noexcept;

} // namespace zarvel::platform::linux_rate
