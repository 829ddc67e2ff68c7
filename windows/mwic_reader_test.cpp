// mwic_32.dll's two readers: MWIC_READER picks the card image (unset or
// "image") or a PC/SC reader ("pcsc", "pcsc:TEXT") when auto_init opens it.
// Wine's winscard.dll is a stub whose context cannot be established, so a
// PC/SC open must fail cleanly with MWIC_E_NO_READER there, while the card
// image keeps working. On Windows without a reader the result is the same.
#include <cstdlib>

#include "card_image.h"
#include "kit_abi.h"
#include "wintest.h"

namespace {

using u8 = std::uint8_t;
using AutoInit = std::int32_t(KIT_CALL*)(std::int32_t, std::int32_t);
using IcExit = std::int32_t(KIT_CALL*)(std::int32_t);
using Read = std::int32_t(KIT_CALL*)(std::int32_t, std::int32_t, std::int32_t, u8*);
using Code = std::int32_t(KIT_CALL*)(std::int32_t, std::int32_t, const u8*);

constexpr std::int32_t kNoReader = -102;
constexpr std::int32_t kPscRefused = -107;

bool set_reader(const char* value) {
    return _putenv((std::string("MWIC_READER=") + value).c_str()) == 0;
}

} // namespace

int main() {
    wintest::Suite t("mwic_reader_test");
    const wintest::Library mwic("mwic_32.dll");
    if (!t.check(mwic.loaded(), "mwic_32.dll loads (it imports winscard.dll)")) return t.finish();
    const auto auto_init = mwic.entry<AutoInit>("auto_init");
    const auto ic_exit = mwic.entry<IcExit>("ic_exit");
    const auto srd_4442 = mwic.entry<Read>("srd_4442");
    const auto csc_4442 = mwic.entry<Code>("csc_4442");
    const auto wsc_4442 = mwic.entry<Code>("wsc_4442");
    if (!t.check(auto_init && ic_exit && srd_4442 && csc_4442 && wsc_4442,
                 "auto_init, ic_exit, srd_4442, csc_4442, wsc_4442 exported by name"))
        return t.finish();

    const char* pcsc_choices[] = {"pcsc", "pcsc:Virtual PCD", "bogus", "pcsc:"};
    for (const char* choice : pcsc_choices) {
        const wintest::Stopwatch clock;
        const std::int32_t opened = set_reader(choice) ? auto_init(0, 9600) : 0;
        t.check(opened == kNoReader && clock.elapsed_ms() < 5000,
                "MWIC_READER=%s: auto_init fails with MWIC_E_NO_READER (%d) in %lld ms", choice,
                opened, clock.elapsed_ms());
    }

    // The card image, chosen by "image" and by no setting at all.
    const wintest::Serial4 serial = {0x11, 0x22, 0x33, 0x44};
    const wintest::CardImage card =
        wintest::CardImage::sle4442("reader", serial, {0xFF, 0xFF, 0xFF});
    if (!t.check(card.written() && card.insert(), "card image %s written", card.path().c_str()))
        return t.finish();
    for (const char* choice : {"image", ""}) {
        set_reader(choice); // "MWIC_READER=" removes the variable
        const std::int32_t d = auto_init(0, 9600);
        if (!t.check(d > 0, "MWIC_READER=%s: the card image opens (%d)", choice, d)) continue;
        u8 read[4] = {};
        t.check(srd_4442(d, 28, 4, read) == 0 && read[0] == 0x11 && read[3] == 0x44,
                "MWIC_READER=%s: srd_4442 reads the serial", choice);
        ic_exit(d);
    }

    // Issuing: the factory code, then this installation's.
    const std::int32_t d = auto_init(0, 9600);
    const u8 factory[3] = {0xFF, 0xFF, 0xFF};
    const u8 issued[3] = {0x5A, 0xA5, 0x3C};
    t.check(csc_4442(d, 3, factory) == 0 && wsc_4442(d, 3, issued) == 0,
            "wsc_4442 changes the code after the factory code was accepted");
    ic_exit(d);
    const std::int32_t again = auto_init(0, 9600);
    const std::int32_t old_code = csc_4442(again, 3, factory);
    const std::int32_t new_code = csc_4442(again, 3, issued);
    t.check(old_code == kPscRefused && new_code == 0,
            "in a new session the old code is refused (%d) and the new one taken (%d)", old_code,
            new_code);
    ic_exit(again);
    return t.finish();
}
