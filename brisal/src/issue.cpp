// Issuing cards: a factory-fresh card gets this installation's card password;
// and the key-record checksum alone, for a preview of a write.
#include "brisal.h"
#include "key_record.h"
#include "mwic32_api.h"
#include "platform/contact_entry.h"
#include "unlock.h"
#include "zarvel.h"

namespace brisal {
namespace {

// Factory passwords: RF tags leave the factory with 00 00 00 00, SLE4442
// cards with the security code FF FF FF.
constexpr Password kRfFactory = {0, 0, 0, 0};
constexpr std::uint8_t kSle4442Factory[3] = {0xFF, 0xFF, 0xFF};

constexpr int32_t kSerialAddress = 28; // SLE4442 serial, bytes 28 to 31

// T5557: the configuration block (page 0, block 0; sent most significant
// byte first, so its password-mode bit 0x10 lies in byte 3), and field 2 of a
// block read or write that selects page 0.
constexpr int32_t kT5557ConfigBlock = 0;
constexpr int32_t kT5557Page0 = 2;
constexpr std::uint8_t kT5557PasswordMode = 0x10;

using ChangeCode = int32_t(KIT_CALL*)(int32_t device, int32_t length, const unsigned char* code);

// Reads the serial with `read`, refuses a blank one and hands the derived
// password to `install`; the password is wiped before returning.
template <typename Read, typename Install>
int32_t issue(const Seeds& seeds, Read read, Install install) {
    Serial serial{};
    const int32_t status = read(serial);
    if (status != 0) return status;
    if (is_blank(serial)) return kBlankSerial;
    Password password = derive_password(serial, seeds);
    const int32_t result = install(password);
    volatile std::uint8_t* wipe = password.data();
    for (std::size_t i = 0; i < password.size(); ++i)
        wipe[i] = 0;
    return result;
}

} // namespace
} // namespace brisal

using namespace brisal;

extern "C" {

KIT_EXPORT int32_t KIT_CALL brisal_seal(uint8_t* record) {
    const auto seeds = current_seeds();
    if (!seeds) return kSettingsError;
    seal(record, *seeds);
    return 0;
}

KIT_EXPORT int32_t KIT_CALL brisal_issue_4150(int32_t handle) {
    const auto seeds = current_seeds();
    if (!seeds) return kSettingsError;
    return issue(
        *seeds, [&](Serial& serial) { return rdid_4150(handle, serial.data()); },
        [&](const Password& password) {
            // Already issued for this installation: nothing to change.
            if (csc_4150(handle, password.data()) == 0) return 0;
            return wsc_4150(handle, kRfFactory.data(), password.data());
        });
}

KIT_EXPORT int32_t KIT_CALL brisal_issue_t5557(int32_t handle) {
    const auto seeds = current_seeds();
    if (!seeds) return kSettingsError;
    return issue(
        *seeds,
        [&](Serial& serial) {
            uint8_t page[8] = {};
            const int32_t status = rdpage_t5557(handle, 1, 8, page);
            for (std::size_t i = 0; i < 4; ++i)
                serial[i] = page[4 + i];
            return status;
        },
        [&](const Password& password) {
            // A tag in password mode answers a wrong password with a refusal;
            // one without password mode takes any. The reader remembers the
            // password it was given for the reads and writes that follow.
            int32_t status = lsc_t5557(handle, password.data());
            const bool takes_card_password = status == 0;
            if (!takes_card_password) {
                // The tag takes the new password only under its current
                // (factory) one.
                status = lsc_t5557(handle, kRfFactory.data());
                if (status != 0) return status;
            }
            uint8_t config[4] = {};
            status = rd_t5557(handle, kT5557ConfigBlock, kT5557Page0, 4, config);
            if (status != 0) return status;
            // Issued before for this installation: nothing to change.
            if (takes_card_password && (config[3] & kT5557PasswordMode) != 0) return 0;
            status = wsc_t5557(handle, kT5557Page0, password.data());
            if (status != 0) return status;
            // From here on the tag takes writes only under the new password:
            // the reader is given it before password mode is switched on.
            status = lsc_t5557(handle, password.data());
            if (status != 0) return status;
            config[3] = static_cast<uint8_t>(config[3] | kT5557PasswordMode);
            return wr_t5557(handle, kT5557ConfigBlock, kT5557Page0, 4, config);
        });
}

KIT_EXPORT int32_t KIT_CALL brisal_issue_4442(int32_t device) {
    const auto seeds = current_seeds();
    if (!seeds) return kSettingsError;
    const auto change = reinterpret_cast<ChangeCode>(platform::contact_entry("wsc_4442"));
    if (change == nullptr) return BRISAL_NOT_SUPPORTED;
    return issue(
        *seeds,
        [&](Serial& serial) {
            const int32_t status = srd_4442(device, kSerialAddress, 4, serial.data());
            return status < 0 ? status : 0;
        },
        [&](const Password& password) {
            // Try this installation's code first: a card issued before is
            // accepted (and its error counter reset) instead of losing one of
            // its three tries to the factory code each time it is issued again.
            if (csc_4442(device, 3, password.data()) == 0) return 0;
            const int32_t presented = csc_4442(device, 3, kSle4442Factory);
            if (presented < 0) return presented;
            const int32_t changed = change(device, 3, password.data());
            return changed < 0 ? changed : 0;
        });
}

} // extern "C"
