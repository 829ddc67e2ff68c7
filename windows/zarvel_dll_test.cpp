// zarvel.dll as a Windows application uses it: loaded by file name, every
// entry bound by its plain export name as a stdcall function pointer, and
// the reader reached through a COM port of the Wine prefix mapped to the
// reader simulator.
//
// Usage:
//   zarvel_dll_test.exe                  reader on COM1: exports, port and
//                                        control commands, auto_open finds COM1
//   zarvel_dll_test.exe --reader-at N    auto_open finds the reader at index N
//   zarvel_dll_test.exe --no-reader      auto_open finds none and returns -1
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit_abi.h"
#include "kit_dlls.h"
#include "wintest.h"

namespace {

using kit::Zarvel;

// Every name the DLL exports.
const char* const kExports[] = {
    "opencomm",  "auto_init",     "auto_open", "closecomm",  "turn_on",      "turn_off",
    "readersta", "dv_beep",       "rdid_4100", "rdid_4150",  "csc_4150",     "rd_4150",
    "wr_4150",   "wsc_4150",      "rdid_ib",   "lsc_ib91",   "rd_ib91",      "wr_ib91",
    "wsc_ib91",  "rd_ib92",       "wr_ib92",   "rdid_t5557", "rdpage_t5557", "rd_t5557",
    "wr_t5557",  "lsc_t5557",     "wsc_t5557", "strtohex",   "hextostr",     "hextoint",
    "memcpy",    "zarvel_memcpy",
};

// Counts the names in kExports that resolve by plain name; each missing one also gets its own
// failing line, so the final check names how many were found rather than which were missing.
void exports(wintest::Suite& t, const Zarvel& z) {
    int found = 0;
    for (const char* name : kExports) {
        if (z.dll.entry<void*>(name) != nullptr)
            ++found;
        else
            t.check(false, "export %s found", name);
    }
    t.check(found == static_cast<int>(sizeof kExports / sizeof kExports[0]),
            "all %d exports found by plain name", found);
    // The "@4" suffix is stdcall decoration for one 4-byte argument; both the plain and
    // underscore-prefixed forms must be absent.
    t.check(z.dll.entry<void*>("opencomm@4") == nullptr &&
                z.dll.entry<void*>("_opencomm@4") == nullptr,
            "no decorated names exported");
}

// Calls through stdcall pointers with known answers: a wrong calling
// convention or a wrong binding of "memcpy" gives other results.
void utilities(wintest::Suite& t, const Zarvel& z) {
    t.check(z.hextoint("1A2B", 4) == 0x1A2B, "hextoint(\"1A2B\", 4) = 0x1A2B");
    // Eight hex digits set all 32 bits, so the result reads back as -1 only if hextoint returns a
    // signed 32-bit value.
    t.check(z.hextoint("FFFFFFFF", 8) == -1, "hextoint(\"FFFFFFFF\", 8) = -1");

    const std::uint8_t bytes[] = {0x12, 0xAB};
    // Pre-filled with "...." and a terminator so strcmp stays within the buffer even if hextostr
    // writes no terminator; 2 bytes give 4 characters.
    char text[5] = "....";
    z.hextostr(bytes, text, 2);
    t.check(std::strcmp(text, "12AB") == 0, "hextostr gives 12AB (%s)", text);

    // parsed[2] is a sentinel: "12ab" holds only 2 bytes though 3 are allowed, so 0x77 must
    // survive.
    std::uint8_t parsed[3] = {0, 0, 0x77};
    z.strtohex("12ab", parsed, 3);
    t.check(parsed[0] == 0x12 && parsed[1] == 0xAB && parsed[2] == 0x77,
            "strtohex parses 12ab and stops at the end of the text");

    // The library's copy routine takes the source first.
    const char source[] = "abc";
    // Copying 3 bytes leaves the terminator from "xyz" in place; if the routine took the
    // destination first, this buffer would still read xyz.
    char destination[4] = "xyz";
    z.copy(source, destination, 3);
    t.check(std::strcmp(destination, "abc") == 0,
            "\"memcpy\" is the library's routine, source first (%s)", destination);
}

void port_and_control(wintest::Suite& t, const Zarvel& z) {
    const std::int32_t handle = z.auto_init(0, 9600);
    // Returns early so no command is sent on a handle that failed to open.
    if (!t.check(handle > 0, "auto_init(0, 9600) opens COM1 (%d)", handle)) return;
    t.check(z.turn_off(handle) == 0, "turn_off answered with status 0");

    std::int32_t first = 0, second = 0, third = 0;
    const std::int32_t status = z.readersta(handle, &first, &second, &third);
    // 513 is 0x0201, the bytes 01 02 taken low byte first, while third holds the same bytes high
    // byte first as 0x0102.
    t.check(status == 0 && first == 513 && second == 0x05 && third == 0x0102,
            "readersta reads the simulator's state 05 01 02 (%d: %d %d %d)", status, first, second,
            third);
    t.check(z.dv_beep(handle, 10) == 0, "dv_beep answered with status 0");
    // A successful close returns nonzero, while closing an invalid handle returns 0 (checked
    // below).
    t.check(z.closecomm(handle) != 0, "closecomm closes the port");

    const std::int32_t again = z.opencomm("COM1:9600,N,8,1");
    t.check(again > 0, "opencomm(\"COM1:9600,N,8,1\") opens COM1 again (%d)", again);
    // Closing here keeps COM1 free for the auto_open search that follows.
    if (again > 0) z.closecomm(again);

    struct Row {
        std::int32_t port;
        const char* why;
    };
    const Row refused[] = {
        {8, "COM9 does not exist"}, {9, "index 9 is outside the contract"}, {-1, "negative index"}};
    for (const Row& row : refused) {
        const std::int32_t h = z.auto_init(row.port, 9600);
        t.check(h == -1, "auto_init(%d, 9600) = -1: %s (%d)", row.port, row.why, h);
        // Any handle a wrong success returned is closed so it does not hold a port for later
        // checks.
        if (h > 0) z.closecomm(h);
    }
    t.check(z.closecomm(0) == 0 && z.closecomm(-1) == 0, "closecomm(0) and closecomm(-1) are 0");
}

void finds_reader(wintest::Suite& t, const Zarvel& z, std::int32_t expected) {
    // 77 is a sentinel, so the check can tell whether auto_open wrote the index.
    std::int32_t index = 77;
    wintest::Stopwatch watch;
    const std::int32_t handle = z.auto_open(&index);
    // The time is printed for the log only; no check depends on it.
    const long long ms = watch.elapsed_ms();
    if (!t.check(handle > 0 && index == expected,
                 "auto_open finds the reader at index %d (%d, %d, %lld ms)", expected, handle,
                 index, ms))
        return;
    // A status 0 from turn_off shows the handle reaches the reader, not only an open port.
    t.check(z.turn_off(handle) == 0, "the handle auto_open returned talks to the reader");
    t.check(z.closecomm(handle) != 0, "and closes");
}

void finds_none(wintest::Suite& t, const Zarvel& z) {
    std::int32_t index = 77;
    wintest::Stopwatch watch;
    const std::int32_t handle = z.auto_open(&index);
    const long long ms = watch.elapsed_ms();
    // With no reader found, index must still hold the sentinel 77.
    t.check(handle == -1 && index == 77,
            "auto_open with no reader: -1, index untouched (%d, %d, %lld ms)", handle, index, ms);
    if (handle > 0) z.closecomm(handle);
}

} // namespace

int main(int argc, char** argv) {
    wintest::Suite t("zarvel_dll_test");
    // Later groups call through the bound entries, so they run only when both the load and the
    // binding checks pass.
    const Zarvel z;
    if (!t.check(z.dll.loaded(), "zarvel.dll loads by name") ||
        !t.check(z.complete(), "entries bound by name"))
        return t.finish();

    // With no argument the mode is empty and every group runs, expecting the reader at index 0.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--reader-at" && argc > 2) {
        // atoi gives 0 for a non-numeric value, which then expects index 0.
        finds_reader(t, z, std::atoi(argv[2]));
    } else if (mode == "--no-reader") {
        finds_none(t, z);
    } else if (mode.empty()) {
        exports(t, z);
        utilities(t, z);
        port_and_control(t, z);
        finds_reader(t, z, 0);
    } else {
        // An unknown argument counts as a failure, so the program exits with 1.
        t.check(false, "known arguments (got %s)", mode.c_str());
    }
    return t.finish();
}
