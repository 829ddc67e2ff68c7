// The Win32 serial layer against a pseudo-terminal peer (pty_peer.py) mapped
// to a COM port of the Wine prefix.
//
// Usage: serial_port_test.exe [COMn]   (default COM1)
//
// Checks what the reader link relies on: exclusive open with the line
// settings and time-outs applied, whole frames out and replies back, the
// purge before an exchange, and one-byte reads that give up after 1500 ms, or
// sooner when asked.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "serial.h"
#include "wintest.h"

namespace {

namespace port = zarvel::platform;

std::string g_device = "COM1";

std::string port_string(const char* mode) {
    return g_device + ":" + mode;
}

// Writes all of `text` with as many write calls as it takes (at most 128).
bool write_all(port::PortHandle handle, const std::string& text) {
    std::size_t offset = 0;
    for (int call = 0; call < 128 && offset < text.size(); ++call) {
        std::size_t written = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        if (!port::write_some(handle, bytes + offset, text.size() - offset, &written)) return false;
        offset += written;
    }
    return offset == text.size();
}

// Reads up to and including the first CR, or until a read times out.
std::string read_line(port::PortHandle handle) {
    std::string line;
    std::uint8_t c = 0;
    while (port::read_byte(handle, &c, port::kReadTimeoutMs) == port::ReadResult::byte) {
        line.push_back(static_cast<char>(c));
        if (c == '\r') break;
    }
    return line;
}

std::string printable(const std::string& text) {
    std::string out;
    for (char c : text)
        out += (c == '\r') ? std::string("<CR>") : std::string(1, c);
    return out;
}

// The port's current line settings, as the driver reports them.
struct Line {
    DWORD baud = 0;
    int data_bits = 0;
    int parity = -1;
    int stop_bits = -1;
    bool flow_control = true;
};

Line line_of(port::PortHandle handle) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    Line line;
    if (!GetCommState(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)), &dcb))
        return line;
    line.baud = dcb.BaudRate;
    line.data_bits = dcb.ByteSize;
    line.parity = dcb.Parity;
    line.stop_bits = dcb.StopBits;
    line.flow_control = dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX ||
                        dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
                        dcb.fDtrControl == DTR_CONTROL_HANDSHAKE;
    return line;
}

COMMTIMEOUTS timeouts_of(port::PortHandle handle) {
    COMMTIMEOUTS t{};
    GetCommTimeouts(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)), &t);
    return t;
}

// Closes the port when the scope ends, so a failed check leaks nothing.
class OpenPort {
  public:
    explicit OpenPort(const std::string& mode) : handle_(port::open_port(mode.c_str())) {}
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;
    ~OpenPort() {
        if (handle_ > 0) port::close_port(handle_);
    }
    port::PortHandle get() const { return handle_; }
    std::int32_t close() {
        const std::int32_t result = port::close_port(handle_);
        handle_ = -1;
        return result;
    }

  private:
    port::PortHandle handle_;
};

void open_and_configure(wintest::Suite& t) {
    OpenPort p(port_string("9600,N,8,1"));
    if (!t.check(p.get() > 0, "open %s gives a handle (%d)", g_device.c_str(), p.get())) return;

    const Line line = line_of(p.get());
    t.check(line.baud == 9600 && line.data_bits == 8 && line.parity == NOPARITY &&
                line.stop_bits == ONESTOPBIT,
            "line settings 9600 8N1 applied (got %lu %d/%d/%d)", line.baud, line.data_bits,
            line.parity, line.stop_bits);
    t.check(!line.flow_control, "no flow control");

    const COMMTIMEOUTS to = timeouts_of(p.get());
    t.check(to.ReadIntervalTimeout == 10 && to.ReadTotalTimeoutMultiplier == 0 &&
                to.ReadTotalTimeoutConstant == 1500 && to.WriteTotalTimeoutMultiplier == 1 &&
                to.WriteTotalTimeoutConstant == 1,
            "time-outs 10/0/1500/1/1 (got %lu/%lu/%lu/%lu/%lu)", to.ReadIntervalTimeout,
            to.ReadTotalTimeoutMultiplier, to.ReadTotalTimeoutConstant,
            to.WriteTotalTimeoutMultiplier, to.WriteTotalTimeoutConstant);

    // Windows' serial driver refuses a second open of a port. Wine checks
    // share modes on regular files only, so there the second open succeeds.
    OpenPort second(port_string("9600,N,8,1"));
    if (wintest::under_wine())
        t.skip("a second open of an open port fails (Wine does not enforce it)");
    else
        t.check(second.get() == -1, "a second open of an open port fails (%d)", second.get());

    t.check(p.close() != 0, "close reports success");
    OpenPort again(port_string("9600,N,8,1"));
    t.check(again.get() > 0, "the port opens again after close (%d)", again.get());
}

// Each open parses its port string over the settings the previous opens left.
void line_settings_carry_over(wintest::Suite& t) {
    struct Row {
        std::string mode;
        DWORD baud;
    };
    const std::vector<Row> rows = {
        {port_string("19200,N,8,1"), 19200},
        {port_string("9600,N,8,1"), 9600},
        {port_string("4800,N,8,1"), 4800},
        {g_device, 4800},                  // no mode: the record stays as it was
        {port_string("nonsense"), 4800},   // malformed: not reported, record kept
        {g_device + "7:9600,N,8,1", 9600}, // device name is the first four characters
    };
    for (const Row& row : rows) {
        OpenPort p(row.mode);
        const Line line = line_of(p.get());
        t.check(p.get() > 0 && line.baud == row.baud,
                "open \"%s\" -> baud %lu (handle %d, baud %lu)", row.mode.c_str(), row.baud,
                p.get(), line.baud);
    }
}

void missing_devices(wintest::Suite& t) {
    const char* const names[] = {"COM9:9600,N,8,1", "COM0:9600,N,8,1", "COM-:9600,N,8,1", "COM",
                                 ""};
    for (const char* name : names) {
        OpenPort p(name);
        t.check(p.get() == -1, "open \"%s\" fails with -1 (%d)", name, p.get());
    }
    t.check(port::open_port(nullptr) == -1, "open of a null string fails with -1");
}

void frames_out_and_back(wintest::Suite& t) {
    OpenPort p(port_string("9600,N,8,1"));
    if (!t.check(p.get() > 0, "open for the exchange checks")) return;

    port::purge_port(p.get());
    t.check(write_all(p.get(), "~00260028\r"), "turn-off request written");
    const std::string reply = read_line(p.get());
    t.check(reply == "~0000041234EE\r", "reply read back (%s)", printable(reply).c_str());

    // Longer than one write time-out allows at once on a real line; the write
    // loop sends it whole, and the peer echoes every byte.
    std::string long_line(300, 'A');
    for (std::size_t i = 0; i < long_line.size(); ++i)
        long_line[i] = "0123456789ABCDEF"[i % 16];
    t.check(write_all(p.get(), long_line + "\r"), "300-byte line written");
    const std::string echo = read_line(p.get());
    t.check(echo == long_line + "\r", "300-byte line echoed intact (%d bytes back)",
            static_cast<int>(echo.size()));

    // Unread input from the peer is dropped by the purge before a request.
    t.check(write_all(p.get(), "FLOOD\r"), "flood request written");
    Sleep(300);
    port::purge_port(p.get());
    write_all(p.get(), "~00260028\r");
    const std::string after = read_line(p.get());
    t.check(after == "~0000041234EE\r", "purge dropped the unread flood (%s)",
            printable(after.substr(0, 20)).c_str());
}

void read_time_outs(wintest::Suite& t) {
    OpenPort p(port_string("9600,N,8,1"));
    if (!t.check(p.get() > 0, "open for the time-out checks")) return;
    write_all(p.get(), "QUIET\r");

    std::uint8_t c = 0;
    wintest::Stopwatch full;
    const auto full_result = port::read_byte(p.get(), &c, port::kReadTimeoutMs);
    const long long full_ms = full.elapsed_ms();
    t.check(full_result == port::ReadResult::timeout && full_ms >= 1400 && full_ms < 3000,
            "silent peer: read gives up after the port's 1500 ms (%lld ms)", full_ms);

    wintest::Stopwatch longer;
    const auto longer_result = port::read_byte(p.get(), &c, 60000);
    const long long longer_ms = longer.elapsed_ms();
    t.check(longer_result == port::ReadResult::timeout && longer_ms < 3000,
            "a longer wait is capped at the port's 1500 ms (%lld ms)", longer_ms);

    wintest::Stopwatch shorter;
    const auto short_result = port::read_byte(p.get(), &c, 300);
    const long long short_ms = shorter.elapsed_ms();
    t.check(short_result == port::ReadResult::timeout && short_ms >= 250 && short_ms < 1000,
            "a shorter wait is honoured (%lld ms for 300)", short_ms);
    t.check(timeouts_of(p.get()).ReadTotalTimeoutConstant == 1500,
            "the port's 1500 ms read time-out is restored afterwards");

    wintest::Stopwatch none;
    const auto none_result = port::read_byte(p.get(), &c, 0);
    t.check(none_result == port::ReadResult::timeout && none.elapsed_ms() < 100,
            "a wait of 0 returns at once");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_device = argv[1];
    wintest::Suite t("serial_port_test");
    open_and_configure(t);
    line_settings_carry_over(t);
    missing_devices(t);
    frames_out_and_back(t);
    read_time_outs(t);
    return t.finish();
}
