// POSIX serial ports: COMn (n = 1 to 9) maps to the path in the environment
// variable ZARVEL_COM<n>, else to /dev/ttyS<n-1>. Rates with a B* constant go
// through the terminal interface, any other rate through termios2 on Linux;
// elsewhere such a rate fails the open.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serial.h"

#ifdef __linux__
#include "linux_rate.h"
#endif

namespace zarvel::platform {
namespace {

// The line-settings record shared by every open, zero at load. Each open
// parses its port string over it, so members the string does not set keep
// what earlier opens left.
struct LineSettings {
    bool baud_given = false; // no open has named a rate yet: the port keeps its own
    long baud = 0;
    char parity = 0;
    int data_bits = 0;
    int stop_bits = 0;
};
LineSettings g_line;

// Parses "baud[,parity[,data[,stop]]]" (the part after the colon) over `line`.
// A malformed string leaves the record as it was. A rate of 0 or below is a
// number all the same: it is kept, and the open then fails on it.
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
            const std::size_t digits = (field == 0 && token.size() > 1 && token[0] == '-') ? 1 : 0;
            if (token.size() == digits ||
                token.find_first_not_of("0123456789.", digits) != std::string::npos)
                return;
            errno = 0;
            const long value = std::strtol(token.c_str(), nullptr, 10);
            if (field == 0) {
                next.baud_given = true;
                next.baud = errno == ERANGE ? -1 : value; // out of range: cannot be set
            }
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

// The rates the terminal interface names with a B* constant.
struct StandardRate {
    long baud;
    speed_t speed;
};
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

const StandardRate* standard_rate(long baud) {
    for (const StandardRate& rate : kStandardRates)
        if (rate.baud == baud) return &rate;
    return nullptr;
}

// The rate a driver really set may differ a little from the one asked (a
// UART divides its clock); within 2 % both ends still understand each other.
bool close_enough(long actual, long asked) {
    const long difference = actual > asked ? actual - asked : asked - actual;
    return difference <= asked / 50;
}

// The parity bits of c_cflag for the record's parity letter (N, E, O, M, S).
// Mark and space parity need CMSPAR; without it they are refused.
bool parity_flags(char parity, tcflag_t* flags) {
    *flags = 0;
    if (parity == 'E') *flags = PARENB;
    if (parity == 'O') *flags = PARENB | PARODD;
#ifdef CMSPAR
    if (parity == 'M') *flags = PARENB | PARODD | CMSPAR;
    if (parity == 'S') *flags = PARENB | CMSPAR;
#else
    if (parity == 'M' || parity == 'S') return false;
#endif
    return true;
}

tcflag_t parity_mask() {
#ifdef CMSPAR
    return PARENB | PARODD | CMSPAR;
#else
    return PARENB | PARODD;
#endif
}

// Raw 8-bit transfer, no flow control, with the record's baud, parity, data
// and stop bits. The rate is read back: a rate the port cannot run at fails
// the open instead of leaving the line at another speed, and so does a parity
// the platform has no flag for. Other refusals are not tested: the port still
// opens with what it has (a pseudo-terminal, for one, always reports 8 data
// bits and no parity).
bool apply(int fd, const LineSettings& line) {
    tcflag_t parity = 0;
    if (!parity_flags(line.parity, &parity)) return false;
    if (line.baud_given && line.baud <= 0) return false;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return !line.baud_given; // not a terminal
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | CSIZE | parity_mask());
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
    tio.c_cflag |= parity;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const StandardRate* standard = line.baud_given ? standard_rate(line.baud) : nullptr;
    if (standard != nullptr) {
#ifdef CIBAUD
        // A separate input rate left by an earlier open would stay in force.
        tio.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
        cfsetispeed(&tio, standard->speed);
        cfsetospeed(&tio, standard->speed);
    }
    // Not tested: the C library reports failure for any member the driver
    // changed (a pseudo-terminal drops parity), not only for the rate, which
    // is read back below.
    tcsetattr(fd, TCSANOW, &tio);

    if (line.baud_given && standard == nullptr) {
#ifdef __linux__
        if (line.baud > static_cast<long>(UINT32_MAX) ||
            !linux_rate::set(fd, static_cast<unsigned int>(line.baud)))
            return false;
#else
        return false; // only the B* rates can be named here
#endif
    }

    if (!line.baud_given) return true;
#ifdef __linux__
    return close_enough(linux_rate::get(fd), line.baud);
#else
    termios now{};
    return tcgetattr(fd, &now) == 0 && cfgetospeed(&now) == standard->speed;
#endif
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
    if (!apply(fd, g_line)) {
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

std::int32_t close_port(PortHandle handle) noexcept {
    ioctl(handle, TIOCNXCL);
    return ::close(handle) == 0 ? 1 : 0;
}

void purge_port(PortHandle handle) noexcept {
    tcflush(handle, TCIOFLUSH);
}

bool write_some(PortHandle handle, const std::uint8_t* data, std::size_t size,
                std::size_t* written) noexcept {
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

ReadResult read_byte(PortHandle handle, std::uint8_t* out, int timeout_ms) noexcept {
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

long line_rate(PortHandle handle) noexcept {
#ifdef __linux__
    return linux_rate::get(handle);
#else
    termios tio{};
    if (tcgetattr(handle, &tio) != 0) return 0;
    for (const StandardRate& rate : kStandardRates)
        if (rate.speed == cfgetospeed(&tio)) return rate.baud;
    return 0;
#endif
}

std::int64_t monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace zarvel::platform
