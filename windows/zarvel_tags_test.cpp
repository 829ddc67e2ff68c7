// The tag commands of zarvel.dll, one family per port, against reader
// simulators that each hold one virtual tag:
//
//   zarvel_tags_test.exe EM4100_ID DS1992_SERIAL T5557_SERIAL EM4150_SERIAL
//
// COM1 holds the EM4100 tag, COM2 the DS1992 iButton, COM3 the T5557 and
// COM4 the EM4150, with the IDs and serials given (hex, in the order the tag
// sends them). Each family reads its ID and, where the tag is writable,
// writes bytes and reads them back; a command of another family finds no tag.
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "card_key.h"
#include "kit_dlls.h"
#include "wintest.h"

namespace {

using kit::u8;

// The reader status for a command whose tag family is not in the field.
constexpr std::int32_t kNoTag = 1;

// Opens COM<index + 1>, runs `body` with the handle and closes the port.
template <typename Body>
void on_port(wintest::Suite& t, const kit::Zarvel& z, int index, const char* what, Body body) {
    const std::int32_t handle = z.auto_init(index, 9600);
    if (!t.check(handle > 0, "%s: COM%d opens (%d)", what, index + 1, handle)) return;
    body(handle);
    t.check(z.closecomm(handle) != 0, "%s: COM%d closes", what, index + 1);
}

void em4100(wintest::Suite& t, const kit::Zarvel& z, const std::array<u8, 5>& id) {
    on_port(t, z, 0, "EM4100", [&](std::int32_t h) {
        u8 got[5] = {};
        const std::int32_t status = z.rdid_4100(h, got);
        t.check(status == 0 && std::memcmp(got, id.data(), id.size()) == 0,
                "rdid_4100 reads the ID %s (status %d, %s)", wintest::hex(id.data(), 5).c_str(),
                status, wintest::hex(got, 5).c_str());
        u8 serial[4] = {};
        const std::int32_t other = z.rdid_4150(h, serial);
        t.check(other == kNoTag, "rdid_4150 on an EM4100 tag: no tag of that kind (%d)", other);
    });
}

void ds1992(wintest::Suite& t, const kit::Zarvel& z, const std::array<u8, 6>& serial) {
    on_port(t, z, 1, "DS1992", [&](std::int32_t h) {
        u8 rom[8] = {};
        const std::int32_t status = z.rdid_ib(h, rom);
        // Family code 08, the 48-bit serial, then the 1-Wire CRC-8 of those.
        const bool layout = rom[0] == 0x08 && std::memcmp(rom + 1, serial.data(), 6) == 0 &&
                            rom[7] == wintest::crc8(rom, 7, 0);
        t.check(status == 0 && layout, "rdid_ib reads the ROM ID 08 %s CRC (status %d, %s)",
                wintest::hex(serial.data(), 6).c_str(), status, wintest::hex(rom, 8).c_str());

        const u8 data[8] = {0x92, 0x01, 0x02, 0x03, 0xFC, 0xFD, 0xFE, 0xFF};
        const std::int32_t written = z.wr_ib92(h, 0x40, 8, data);
        u8 back[8] = {};
        const std::int32_t read = z.rd_ib92(h, 0x40, 8, back);
        t.check(written == 0 && read == 0 && std::memcmp(back, data, 8) == 0,
                "wr_ib92 then rd_ib92 at 0x40: the 8 bytes come back (%d, %d, %s)", written, read,
                wintest::hex(back, 8).c_str());
    });
}

void t5557(wintest::Suite& t, const kit::Zarvel& z, const std::array<u8, 4>& serial) {
    on_port(t, z, 2, "T5557", [&](std::int32_t h) {
        u8 id[8] = {};
        const std::int32_t status = z.rdid_t5557(h, id);
        t.check(status == 0 && std::memcmp(id + 4, serial.data(), 4) == 0,
                "rdid_t5557 reads the serial %s in bytes 4 to 7 (status %d, %s)",
                wintest::hex(serial.data(), 4).c_str(), status, wintest::hex(id, 8).c_str());

        // Block 1 of page 0 (field 2 = 2: the page-0 opcode, no lock bit).
        const u8 data[4] = {0x55, 0x57, 0xA5, 0x5A};
        const std::int32_t written = z.wr_t5557(h, 1, 2, 4, data);
        u8 page[4] = {};
        const std::int32_t read = z.rdpage_t5557(h, 0, 4, page);
        t.check(written == 0 && read == 0 && std::memcmp(page, data, 4) == 0,
                "wr_t5557 block 1, then rdpage_t5557 page 0 reads it first (%d, %d, %s)", written,
                read, wintest::hex(page, 4).c_str());
    });
}

void em4150(wintest::Suite& t, const kit::Zarvel& z, const std::array<u8, 4>& serial) {
    on_port(t, z, 3, "EM4150", [&](std::int32_t h) {
        u8 got[4] = {};
        const std::int32_t status = z.rdid_4150(h, got);
        t.check(status == 0 && std::memcmp(got, serial.data(), 4) == 0,
                "rdid_4150 reads the serial %s (status %d, %s)",
                wintest::hex(serial.data(), 4).c_str(), status, wintest::hex(got, 4).c_str());

        // A fresh tag has the password 00000000 and takes user-word writes
        // after a login only.
        const u8 factory[4] = {0, 0, 0, 0};
        const u8 data[8] = {0x41, 0x50, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF};
        const std::int32_t login = z.csc_4150(h, factory);
        const std::int32_t written = z.wr_4150(h, 10, 8, data);
        u8 back[8] = {};
        const std::int32_t read = z.rd_4150(h, 10, 8, back);
        t.check(login == 0 && written == 0 && read == 0 && std::memcmp(back, data, 8) == 0,
                "csc_4150, wr_4150 words 10-11, rd_4150: the 8 bytes come back (%d, %d, %d, %s)",
                login, written, read, wintest::hex(back, 8).c_str());
    });
}

} // namespace

int main(int argc, char** argv) {
    wintest::Suite t("zarvel_tags_test");
    const auto em4100_id = argc > 1 ? wintest::parse_hex<5>(argv[1]) : std::nullopt;
    const auto ds1992_serial = argc > 2 ? wintest::parse_hex<6>(argv[2]) : std::nullopt;
    const auto t5557_serial = argc > 3 ? wintest::parse_hex<4>(argv[3]) : std::nullopt;
    const auto em4150_serial = argc > 4 ? wintest::parse_hex<4>(argv[4]) : std::nullopt;
    if (!t.check(em4100_id && ds1992_serial && t5557_serial && em4150_serial,
                 "arguments: EM4100_ID(10 hex) DS1992_SERIAL(12) T5557_SERIAL(8) EM4150_SERIAL(8)"))
        return t.finish();

    const kit::Zarvel z;
    if (!t.check(z.dll.loaded(), "zarvel.dll loads by name") ||
        !t.check(z.complete(), "entries bound by plain name"))
        return t.finish();

    em4100(t, z, *em4100_id);
    ds1992(t, z, *ds1992_serial);
    t5557(t, z, *t5557_serial);
    em4150(t, z, *em4150_serial);
    return t.finish();
}
