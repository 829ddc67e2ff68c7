// The card image backend: the card in the reader is a JSON card image file.
//
// The parsed card is kept between calls. Each call takes one stat of the
// file; the image is read and parsed again only when its device, inode, size
// or modification time changed, so a card replaced by another program is
// seen at the next call. A modification time within kRacyNs of the moment it
// was looked at may hide a second change in the same clock tick; such a
// stamp is not trusted, and the next call reads the file again.
#include <utility>

#include "backend.h"
#include "image.h"
#include "mwic_32.h"
#include "platform/card_file.h"

namespace mwic {

namespace {

constexpr std::int64_t kRacyNs = 20'000'000;

class ImageBackend final : public Backend {
  public:
    explicit ImageBackend(std::string path) : path_(std::move(path)) {}

    // The image file is gone (no card in the reader) or cannot be read: the
    // kept card is dropped either way.
    std::int32_t lost(platform::ReadResult r) {
        forget();
        return r == platform::ReadResult::missing ? MWIC_E_NO_CARD : MWIC_E_IMAGE;
    }

    // Brings the kept card up to date with the file.
    std::int32_t refresh() {
        platform::FileStamp stamp;
        if (const auto r = platform::stamp_file(path_, stamp); r != platform::ReadResult::ok)
            return lost(r);
        if (card_ && trusted_ && stamp == stamp_) return MWIC_OK;
        std::string text;
        if (const auto r = platform::read_file(path_, text); r != platform::ReadResult::ok)
            return lost(r);
        std::optional<Card> card = image_from_text(text);
        if (!card) {
            forget();
            return MWIC_E_IMAGE;
        }
        // Another card than the one last seen was inserted: the chip lost
        // power, so an accepted security code no longer holds.
        if (card != card_) verified_ = false;
        card_ = std::move(card);
        remember(stamp);
        return MWIC_OK;
    }

    std::int32_t read(CardType type, std::int32_t offset, std::int32_t length,
                      std::uint8_t* out) override {
        const std::int32_t status = refresh();
        if (status != MWIC_OK) return status;
        return read_memory(*card_, type, offset, length, out);
    }

    std::int32_t present_code(std::int32_t length, const std::uint8_t* code) override {
        const std::int32_t status = refresh();
        if (status != MWIC_OK) return status;
        Card next = *card_;
        bool verified = verified_;
        bool changed = false;
        const std::int32_t result = sle4442_present_psc(next, code, length, &verified, &changed);
        if (changed && !store(std::move(next))) {
            // The used try could not be recorded: refuse rather than compare
            // without counting.
            verified_ = false;
            return MWIC_E_IO;
        }
        verified_ = verified;
        return result;
    }

    std::int32_t change_code(std::int32_t length, const std::uint8_t* code) override {
        return change(
            [&](Card& card) { return sle4442_change_psc(card, verified_, length, code); });
    }

    std::int32_t write_sle4442(std::int32_t offset, std::int32_t length,
                               const std::uint8_t* data) override {
        return change(
            [&](Card& card) { return sle4442_write(card, verified_, offset, length, data); });
    }

    std::int32_t write_at24c64(std::int32_t offset, std::int32_t length,
                               const std::uint8_t* data) override {
        return change([&](Card& card) { return at24c64_write(card, offset, length, data); });
    }

  private:
    template <class Edit> std::int32_t change(Edit edit) {
        const std::int32_t status = refresh();
        if (status != MWIC_OK) return status;
        Card next = *card_;
        const std::int32_t result = edit(next);
        if (result != MWIC_OK || next == *card_) return result;
        return store(std::move(next)) ? MWIC_OK : MWIC_E_IO;
    }

    bool store(Card card) {
        if (!platform::replace_file(path_, image_to_text(card))) return false;
        card_ = std::move(card);
        platform::FileStamp stamp;
        if (platform::stamp_file(path_, stamp) == platform::ReadResult::ok) {
            remember(stamp);
        } else {
            trusted_ = false;
        }
        return true;
    }

    void remember(const platform::FileStamp& stamp) {
        stamp_ = stamp;
        trusted_ = platform::now_ns() - stamp.mtime_ns > kRacyNs;
    }

    void forget() {
        card_.reset();
        verified_ = false;
        trusted_ = false;
    }

    std::string path_;
    std::optional<Card> card_; // the card as last read or written
    platform::FileStamp stamp_;
    bool trusted_ = false;  // stamp_ alone tells whether the file changed
    bool verified_ = false; // SLE4442 security code accepted for this card
};

} // namespace

std::unique_ptr<Backend> open_image_backend(std::string path, std::int32_t& status) {
    auto backend = std::make_unique<ImageBackend>(std::move(path));
    status = backend->refresh();
    if (status != MWIC_OK) return nullptr;
    return backend;
}

} // namespace mwic
