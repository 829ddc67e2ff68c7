// POSIX serial ports: COMn (n = 1 to 9) maps to the path in the environment
// variable ZARVEL_COM<n>, else to /dev/ttyS<n-1>.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serial.h"

namespace zarvel::platform {
namespace {

// The line-settings record shared by every open, zero at load. Each open
// parses its port string over it, so members the string does not set keep
// what earlier opens left.
struct LineSettings {
    long baud = 0;
    char parity = 0;
    int data_bits = 0;
    int stop_bits = 0;
};
LineSettings g_line;

// Parses "baud[,parity[,data[,stop]]]" (the part after the colon) over `line`.
// A malformed string leaves the record as it was.
void parse_mode(const char* port_string, LineSettings& line) {
    const char* colon = std::strchr(port_string, ':');
    if (colon == nullptr) return;
    LineSettings next = line;
    const char* p = colon + 1;
    for (int field = 0; field < 4 && *p != '\0'; ++field) {
        while (*p == ' ')
            ++p;
        const char* end = p;
        while (*end != '\0' && *end != ',')
            ++end;
        const std::string token(p, end);
        if (field == 2 || field == 3 || field == 0) {
            if (token.empty() || token.find_first_not_of("0123456789.") != std::string::npos)
                return;
            const long value = std::strtol(token.c_str(), nullptr, 10);
            if (field == 0) next.baud = value;
            if (field == 2) {
                if (value < 5 || value > 8) return;
                next.data_bits = static_cast<int>(value);
            }
            if (field == 3) {
                if (value != 1 && value != 2) return;
                next.stop_bits = static_cast<int>(value);
            }
        } else {
            if (token.size() != 1 || std::strchr("NnEeOoMmSs", token[0]) == nullptr) return;
            next.parity = static_cast<char>(token[0] & ~0x20);
        }
        p = (*end == ',') ? end + 1 : end;
    }
    line = next;
}

speed_t speed_for(long baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

// Raw 8-bit transfer, no flow control, with the record's baud, parity, data
// and stop bits. Results are not tested: a port that refuses a setting still
// opens with what it has.
void apply(int fd, const LineSettings& line) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB | PARODD | CSIZE);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    switch (line.data_bits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    default:
        tio.c_cflag |= CS8;
        break;
    }
    if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
    if (line.parity == 'E') tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARENB | PARODD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = speed_for(line.baud);
    if (speed != B0) {
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    tcsetattr(fd, TCSANOW, &tio);
}

// Path for the device name (the first four characters of the port string).
std::string device_path(const char* port_string) {
    const std::string name(port_string, strnlen(port_string, 4));
    if (name.size() != 4 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' ||
        (name[2] | 0x20) != 'm' || name[3] < '1' || name[3] > '9')
        return {};
    const std::string variable = std::string("ZARVEL_COM") + name[3];
    if (const char* mapped = std::getenv(variable.c_str())) return mapped;
    return std::string("/dev/ttyS") + static_cast<char>(name[3] - 1);
}

int poll_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    const std::int64_t end = monotonic_ms() + timeout_ms;
    for (;;) {
        const std::int64_t left = end - monotonic_ms();
        const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r >= 0 || errno != EINTR) return r > 0 ? p.revents : r;
    }
}

} // namespace

PortHandle open_port(const char* port_string) {
    parse_mode(port_string, g_line);
    const std::string path = device_path(port_string);
    if (path.empty()) return -1;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Keep handles above the standard streams, so a valid handle is never 0.
    if (fd < 3) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    // TIOCEXCL does not stop root from opening the port a second time; the
    // advisory lock does, for every process that opens ports through us.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return -1;
    }
    apply(fd, g_line);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

std::int32_t close_port(PortHandle handle) {
    ioctl(handle, TIOCNXCL);
    return ::close(handle) == 0 ? 1 : 0;
}

void purge_port(PortHandle handle) {
    tcflush(handle, TCIOFLUSH);
}

bool write_some(PortHandle handle, const std::uint8_t* data, std::size_t size,
                std::size_t* written) {
    *written = 0;
    // A write of n bytes is allowed n + 1 ms, as on the reader's home platform.
    const int ready = poll_for(handle, POLLOUT, static_cast<int>(size) + 1);
    if (ready < 0 || (ready & (POLLERR | POLLNVAL))) return false;
    if (!(ready & POLLOUT)) return true;
    const ssize_t n = ::write(handle, data, size);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    *written = static_cast<std::size_t>(n);
    return true;
}

ReadResult read_byte(PortHandle handle, std::uint8_t* out, int timeout_ms) {
    if (timeout_ms > kReadTimeoutMs) timeout_ms = kReadTimeoutMs;
    const std::int64_t end = monotonic_ms() + timeout_ms;
    for (;;) {
        const std::int64_t left = end - monotonic_ms();
        if (left <= 0) return ReadResult::timeout;
        const int ready = poll_for(handle, POLLIN, static_cast<int>(left));
        if (ready <= 0) return ReadResult::timeout;
        const ssize_t n = ::read(handle, out, 1);
        if (n == 1) return ReadResult::byte;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return ReadResult::timeout; // hang-up or error: nothing more will come
    }
}

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace zarvel::platform
