/*
 * Sets or reads any numeric line rate of an open terminal through the kernel's termios2 record.
 */
#include "linux_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zarvel::platform::linux_rate {

bool set(int fd, unsigned int baud) noexcept {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    // Clear both rate fields (the output bits and the input copy above IBSHIFT) so that BOTHER
    // makes the numeric c_ospeed and c_ispeed apply.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baud;
    tio.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

long get(int fd) noexcept {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return static_cast<long>(tio.c_ospeed);
}

} // namespace zarvel::platform::linux_rate
