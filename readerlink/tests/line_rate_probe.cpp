/*
 * Reads a terminal's output or input baud through TCGETS2, giving -1 when the ioctl fails.
 */
#include "line_rate_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

long output_rate(int fd) {
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<long>(tio.c_ospeed) : -1;
}

long input_rate(int fd) {
    termios2 tio{};
    return ioctl(fd, TCGETS2, &tio) == 0 ? static_cast<long>(tio.c_ispeed) : -1;
}
