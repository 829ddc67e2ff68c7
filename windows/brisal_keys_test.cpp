// Key records through brisal.dll, as a front-desk application writes and
// reads them: on an EM4150 tag (COM1) and a T5557 tag (COM2) in reader
// simulators, and on an SLE4442 card in the contact reader stand-in
// mwic_32.dll.
//
//   brisal_keys_test.exe [--seeds CRC8 CRC16]
//
// The cards are issued here first, as a card programming station does: the
// EM4150 and T5557 tags get the card password derived from their serial, the
// SLE4442 image the security code derived from its serial. With --seeds the
// run hands those seeds to brisal.dll through the environment
// (BRISAL_CRC8_SEED, BRISAL_CRC16_SEED); without, the build's defaults hold.
// Either way a write succeeds only when the DLL derives the same password.
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "card_image.h"
#include "card_key.h"
#include "kit_dlls.h"
#include "wintest.h"

namespace {

using kit::u8;
using Record = std::array<u8, 24>;

// mwic_32's status for a refused security code.
constexpr std::int32_t kPscRefused = -107;
// The T5557 configuration block's password-mode bit (block byte 3, bit 4).
constexpr u8 kT5557PasswordMode = 0x10;

// A key record with distinct key bytes and byte 23 at `last`.
Record key_record(u8 first, u8 last) {
    Record record{};
    for (std::size_t i = 0; i < 23; ++i)
        record[i] = static_cast<u8>(first + 7 * i);
    record[23] = last;
    return record;
}

std::string text(const Record& record) {
    return wintest::hex(record.data(), record.size());
}

// Writes a key record, reads it back and checks byte 23 and the card's
// bytes as the reader delivers them.
struct KeyCalls {
    const char* family;
    kit::key_fn write;
    kit::key_fn read;
};

void write_and_read(wintest::Suite& t, const KeyCalls& calls, std::int32_t handle,
                    const wintest::Seeds& seeds, u8 first) {
    Record record = key_record(first, 0xEE);
    const std::int32_t written = calls.write(handle, record.data());
    t.check(written == 0, "%s: key write accepted (status %d)", calls.family, written);
    const u8 checksum = wintest::crc8(record.data(), 23, seeds.crc8);
    t.check(record[23] == checksum, "%s: byte 23 set to the CRC-8 of bytes 0-22 (%02X, want %02X)",
            calls.family, record[23], checksum);
    Record back{};
    const std::int32_t read = calls.read(handle, back.data());
    t.check(read == 0 && back == record, "%s: key read gives 0 and the record (%d, %s)",
            calls.family, read, text(back).c_str());
}

void em4150(wintest::Suite& t, const kit::Zarvel& z, const kit::Brisal& b,
            const wintest::Seeds& seeds) {
    const std::int32_t h = z.auto_init(0, 9600);
    if (!t.check(h > 0, "EM4150: COM1 opens (%d)", h)) return;
    wintest::Serial4 serial{};
    const std::int32_t id = z.rdid_4150(h, serial.data());
    t.check(id == 0, "EM4150: rdid_4150 reads the serial %s (%d)",
            wintest::hex(serial.data(), 4).c_str(), id);
    const wintest::Password4 password = wintest::card_password(serial, seeds);

    // A tag still on its factory password refuses the derived one: the key
    // write stops at the login, writes nothing and leaves the record alone.
    if (z.csc_4150(h, password.data()) != 0) {
        Record record = key_record(0x10, 0xEE);
        const std::int32_t refused = b.wrkey_4150(h, record.data());
        u8 words[24] = {};
        const std::int32_t read = z.rd_4150(h, 3, 24, words);
        const u8 zeros[24] = {};
        t.check(refused != 0 && record[23] == 0xEE && read == 0 &&
                    std::memcmp(words, zeros, 24) == 0,
                "EM4150 with the factory password: wrkey_4150 refused (%d), words 3-8 unwritten",
                refused);
        const u8 factory[4] = {0, 0, 0, 0};
        const std::int32_t issued = z.wsc_4150(h, factory, password.data());
        t.check(issued == 0, "EM4150: wsc_4150 sets the card password %s (%d)",
                wintest::hex(password.data(), 4).c_str(), issued);
    } else {
        t.skip("EM4150: the tag carries the card password already; refusal not checked");
    }
    z.turn_off(h); // the tag leaves the field: the login of the checks above ends

    write_and_read(t, {"EM4150", b.wrkey_4150, b.rdkey_4150}, h, seeds, 0x20);
    Record words{};
    const std::int32_t read = z.rd_4150(h, 3, 24, words.data());
    Record expected = key_record(0x20, 0);
    expected[23] = wintest::crc8(expected.data(), 23, seeds.crc8);
    t.check(read == 0 && words == expected, "EM4150: the record lies in words 3 to 8 (%s)",
            text(words).c_str());
    z.closecomm(h);
}

void t5557(wintest::Suite& t, const kit::Zarvel& z, const kit::Brisal& b,
           const wintest::Seeds& seeds) {
    const std::int32_t h = z.auto_init(1, 9600);
    if (!t.check(h > 0, "T5557: COM2 opens (%d)", h)) return;
    u8 id[8] = {};
    const std::int32_t read_id = z.rdid_t5557(h, id);
    wintest::Serial4 serial{};
    std::memcpy(serial.data(), id + 4, 4);
    t.check(read_id == 0, "T5557: rdid_t5557 reads the serial %s (%d)",
            wintest::hex(serial.data(), 4).c_str(), read_id);
    const wintest::Password4 password = wintest::card_password(serial, seeds);

    // Issue: the password into block 7, then password mode on in the
    // configuration block (block 0). Presenting the password first lets this
    // run on a tag issued before as well.
    z.lsc_t5557(h, password.data());
    const std::int32_t stored = z.wsc_t5557(h, 2, password.data());
    u8 config[4] = {};
    const std::int32_t read_config = z.rd_t5557(h, 0, 2, 4, config);
    config[3] = static_cast<u8>(config[3] | kT5557PasswordMode);
    const std::int32_t mode = z.wr_t5557(h, 0, 2, 4, config);
    t.check(stored == 0 && read_config == 0 && mode == 0,
            "T5557: card password %s stored and password mode on (%d, %d, %d)",
            wintest::hex(password.data(), 4).c_str(), stored, read_config, mode);

    // The reader forgets the password when the field goes off; a write
    // without presenting it is then refused, so the key write below must
    // present the right one itself.
    z.turn_off(h);
    const u8 probe[4] = {1, 2, 3, 4};
    const std::int32_t bare = z.wr_t5557(h, 1, 2, 4, probe);
    t.check(bare != 0, "T5557: a write without the password is refused (%d)", bare);

    write_and_read(t, {"T5557", b.wrkey_t5557, b.rdkey_t5557}, h, seeds, 0x30);
    z.closecomm(h);
}

void sle4442(wintest::Suite& t, const kit::Mwic& m, const kit::Brisal& b,
             const wintest::Seeds& seeds) {
    const wintest::Serial4 serial = {0x53, 0x4C, 0x45, 0x42};
    const wintest::Password4 password = wintest::card_password(serial, seeds);
    const std::array<u8, 3> psc = {password[0], password[1], password[2]};

    {
        const wintest::CardImage card = wintest::CardImage::sle4442("sle4442", serial, psc);
        if (!t.check(card.written() && card.insert(), "SLE4442: card image %s written",
                     card.path().c_str()))
            return;
        const std::int32_t d = m.auto_init(0, 9600);
        if (!t.check(d > 0, "SLE4442: mwic_32 auto_init(0, 9600) opens the reader (%d)", d)) return;
        write_and_read(t, {"SLE4442", b.wrkey_4442, b.rdkey_4442}, d, seeds, 0x40);
        Record memory{};
        const std::int32_t read = m.srd_4442(d, 32, 24, memory.data());
        Record expected = key_record(0x40, 0);
        expected[23] = wintest::crc8(expected.data(), 23, seeds.crc8);
        t.check(read == 0 && memory == expected, "SLE4442: the record lies at bytes 32 to 55 (%s)",
                text(memory).c_str());
        m.ic_exit(d);
    }
    {
        // A card whose security code is not the derived one refuses the
        // write; nothing reaches the card and the record is left alone.
        const std::array<u8, 3> other = {psc[0], psc[1], static_cast<u8>(psc[2] ^ 0x01)};
        const wintest::CardImage card = wintest::CardImage::sle4442("sle4442-other", serial, other);
        if (!t.check(card.written() && card.insert(), "SLE4442: second card image written")) return;
        const std::int32_t d = m.auto_init(0, 9600);
        if (!t.check(d > 0, "SLE4442: reader opens on the second card (%d)", d)) return;
        Record record = key_record(0x50, 0xEE);
        const std::int32_t refused = b.wrkey_4442(d, record.data());
        Record memory{};
        const std::int32_t read = m.srd_4442(d, 32, 24, memory.data());
        Record blank{};
        blank.fill(0xFF);
        t.check(refused == kPscRefused && record[23] == 0xEE && read == 0 && memory == blank,
                "SLE4442 with another security code: wrkey_4442 refused (%d), card unwritten",
                refused);
        m.ic_exit(d);
    }
}

} // namespace

int main(int argc, char** argv) {
    wintest::Suite t("brisal_keys_test");
    const auto seeds = wintest::expected_seeds(argc, argv);
    if (!t.check(seeds.has_value(), "seeds readable")) return t.finish();
    std::printf("seeds: CRC-8 0x%02X, CRC-16 0x%04X\n", static_cast<unsigned>(seeds->crc8),
                static_cast<unsigned>(seeds->crc16));

    // brisal.dll first: loading it must bring zarvel.dll and mwic_32.dll in
    // through its import table.
    const kit::Brisal b;
    if (!t.check(b.dll.loaded(), "brisal.dll loads by name") ||
        !t.check(b.complete(), "all Brisal entries bound by plain name"))
        return t.finish();
    t.check(GetModuleHandleA("zarvel.dll") != nullptr && GetModuleHandleA("mwic_32.dll") != nullptr,
            "loading brisal.dll loaded zarvel.dll and mwic_32.dll");

    const kit::Zarvel z;
    const kit::Mwic m;
    if (!t.check(z.complete() && m.complete(), "Zarvel and mwic_32 entries bound by plain name"))
        return t.finish();

    em4150(t, z, b, *seeds);
    t5557(t, z, b, *seeds);
    sle4442(t, m, b, *seeds);
    return t.finish();
}
