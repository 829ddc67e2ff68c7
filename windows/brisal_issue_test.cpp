// Issuing cards through brisal.dll, as a card programming station does: a
// factory-fresh EM4150 tag (COM1) and T5557 tag (COM2) in reader simulators,
// and a factory SLE4442 card image (security code FF FF FF) in the contact
// reader stand-in mwic_32.dll.
//
//   brisal_issue_test.exe [--seeds CRC8 CRC16]
//
// The test derives the card password itself from the seeds (card_key.h) and
// checks that the tag took exactly that one, that a key can then be written
// and read, and that issuing a card again changes nothing.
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

// Brisal's status when the contact library cannot change a security code.
constexpr std::int32_t kNotSupported = -3;

Record key_record(u8 first) {
    Record record{};
    for (std::size_t i = 0; i < 23; ++i)
        record[i] = static_cast<u8>(first + 5 * i);
    return record;
}

void key_round_trip(wintest::Suite& t, const char* family, kit::key_fn write, kit::key_fn read,
                    std::int32_t handle, u8 first) {
    Record record = key_record(first);
    const std::int32_t written = write(handle, record.data());
    Record back{};
    const std::int32_t got = read(handle, back.data());
    t.check(written == 0 && got == 0 && back == record,
            "%s: after issuing, a key is written (%d) and read back (%d)", family, written, got);
}

void em4150(wintest::Suite& t, const kit::Zarvel& z, const kit::Brisal& b,
            const wintest::Seeds& seeds) {
    const std::int32_t h = z.auto_init(0, 9600);
    if (!t.check(h > 0, "EM4150: COM1 opens (%d)", h)) return;
    wintest::Serial4 serial{};
    z.rdid_4150(h, serial.data());
    const wintest::Password4 password = wintest::card_password(serial, seeds);

    const std::int32_t issued = b.brisal_issue_4150(h);
    t.check(issued == 0, "EM4150: brisal_issue_4150 issues the factory tag (%d)", issued);
    z.turn_off(h);
    const std::int32_t login = z.csc_4150(h, password.data());
    t.check(login == 0, "EM4150: the tag takes the password derived from %s (%d)",
            wintest::hex(serial.data(), 4).c_str(), login);
    const std::int32_t again = b.brisal_issue_4150(h);
    t.check(again == 0, "EM4150: issuing it again is accepted (%d)", again);
    key_round_trip(t, "EM4150", b.wrkey_4150, b.rdkey_4150, h, 0x11);
    z.closecomm(h);
}

void t5557(wintest::Suite& t, const kit::Zarvel& z, const kit::Brisal& b) {
    const std::int32_t h = z.auto_init(1, 9600);
    if (!t.check(h > 0, "T5557: COM2 opens (%d)", h)) return;
    const std::int32_t issued = b.brisal_issue_t5557(h);
    t.check(issued == 0, "T5557: brisal_issue_t5557 issues the factory tag (%d)", issued);
    // Password mode is on: with the field off the reader forgets the
    // password, and a bare write is refused.
    z.turn_off(h);
    const u8 probe[4] = {1, 2, 3, 4};
    const std::int32_t bare = z.wr_t5557(h, 1, 2, 4, probe);
    t.check(bare != 0, "T5557: a write without the password is refused (%d)", bare);
    key_round_trip(t, "T5557", b.wrkey_t5557, b.rdkey_t5557, h, 0x22);
    const std::int32_t again = b.brisal_issue_t5557(h);
    t.check(again == 0, "T5557: issuing it again is accepted (%d)", again);
    z.closecomm(h);
}

void sle4442(wintest::Suite& t, const kit::Mwic& m, const kit::Brisal& b) {
    const wintest::Serial4 serial = {0x49, 0x53, 0x53, 0x55};
    const wintest::CardImage card =
        wintest::CardImage::sle4442("sle4442-factory", serial, {0xFF, 0xFF, 0xFF});
    if (!t.check(card.written() && card.insert(), "SLE4442: factory card image written")) return;
    const std::int32_t d = m.auto_init(0, 9600);
    if (!t.check(d > 0, "SLE4442: the contact reader opens (%d)", d)) return;
    const bool can_change = GetProcAddress(GetModuleHandleA("mwic_32.dll"), "wsc_4442") != nullptr;
    const std::int32_t issued = b.brisal_issue_4442(d);
    if (can_change) {
        t.check(issued == 0, "SLE4442: brisal_issue_4442 issues the factory card (%d)", issued);
        key_round_trip(t, "SLE4442", b.wrkey_4442, b.rdkey_4442, d, 0x33);
    } else {
        t.check(issued == kNotSupported,
                "SLE4442: without wsc_4442 in mwic_32.dll brisal_issue_4442 refuses (%d)", issued);
        Record code{};
        const std::int32_t read = m.srd_4442(d, 28, 4, code.data());
        t.check(read == 0 && std::memcmp(code.data(), serial.data(), 4) == 0,
                "SLE4442: the card is still readable and untouched (%d)", read);
    }
    m.ic_exit(d);
}

} // namespace

int main(int argc, char** argv) {
    wintest::Suite t("brisal_issue_test");
    const auto seeds = wintest::expected_seeds(argc, argv);
    if (!t.check(seeds.has_value(), "seeds readable")) return t.finish();
    const kit::Brisal b;
    if (!t.check(b.dll.loaded() && b.complete(), "brisal.dll loads with every entry")) {
        return t.finish();
    }
    const kit::Zarvel z;
    const kit::Mwic m;
    if (!t.check(z.complete() && m.complete(), "Zarvel and mwic_32 entries bound")) {
        return t.finish();
    }
    em4150(t, z, b, *seeds);
    t5557(t, z, b);
    sle4442(t, m, b);
    return t.finish();
}
