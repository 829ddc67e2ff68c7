// The exports of the virtual contact reader: a handle table of open readers,
// each with the path of its card image and what it last saw of the card.
#include "mwic_32.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "card.h"
#include "hex.h"
#include "image.h"
#include "platform/card_file.h"

namespace mwic {

namespace {

constexpr std::size_t kMaxReaders = 64;
constexpr std::int32_t kMaxPort = 255;

struct Reader {
    std::string image_path;
    std::optional<Card> card; // the card as last read or written; nothing when absent
    bool verified = false;    // SLE4442 security code accepted for this card
};

class ReaderTable {
  public:
    // Returns the new handle, or 0 when the table is full.
    std::int32_t add(Reader reader) {
        if (readers_.size() >= kMaxReaders) return 0;
        while (next_ <= 0 || readers_.count(next_) != 0) {
            next_ = next_ <= 0 ? 1 : next_ + 1;
        }
        const std::int32_t handle = next_;
        next_ = handle == INT32_MAX ? 1 : handle + 1;
        readers_.emplace(handle, std::move(reader));
        return handle;
    }
    Reader* find(std::int32_t handle) {
        const auto it = readers_.find(handle);
        return it == readers_.end() ? nullptr : &it->second;
    }
    bool remove(std::int32_t handle) { return readers_.erase(handle) != 0; }

  private:
    std::map<std::int32_t, Reader> readers_;
    std::int32_t next_ = 1; // handles are not reused until the counter wraps
};

ReaderTable& readers() {
    static ReaderTable table;
    return table;
}

std::int32_t load_image(const std::string& path, std::optional<Card>& card) {
    std::string text;
    switch (platform::read_file(path, text)) {
    case platform::ReadResult::missing:
        return MWIC_E_NO_CARD;
    case platform::ReadResult::failed:
        return MWIC_E_IMAGE;
    case platform::ReadResult::ok:
        break;
    }
    card = image_from_text(text);
    return card ? MWIC_OK : MWIC_E_IMAGE;
}

// Reads the image again. A card that differs from the one last seen is a
// card that was pulled and another inserted: the chip lost power, so an
// accepted security code no longer holds.
std::int32_t refresh(Reader& reader) {
    std::optional<Card> card;
    const std::int32_t status = load_image(reader.image_path, card);
    if (status != MWIC_OK || card != reader.card) reader.verified = false;
    reader.card = std::move(card);
    return status;
}

bool store(Reader& reader, Card card) {
    if (!platform::replace_file(reader.image_path, image_to_text(card))) return false;
    reader.card = std::move(card);
    return true;
}

// Runs one export under the library lock; nothing is raised to the caller.
template <class Body> std::int32_t guarded(Body body) {
    try {
        platform::GlobalLock lock;
        return body();
    } catch (...) {
        return MWIC_E_INTERNAL;
    }
}

// Runs a card operation on a handle's freshly read card.
template <class Operation> std::int32_t with_card(std::int32_t handle, Operation operation) {
    return guarded([&]() -> std::int32_t {
        Reader* reader = readers().find(handle);
        if (reader == nullptr) return MWIC_E_BAD_HANDLE;
        const std::int32_t status = refresh(*reader);
        if (status != MWIC_OK) return status;
        return operation(*reader);
    });
}

} // namespace

} // namespace mwic

using mwic::Card;
using mwic::CardType;
using mwic::Reader;

KIT_EXTERN_C_BEGIN

KIT_EXPORT int32_t KIT_CALL auto_init(int32_t port, int32_t baud) {
    if (port < 0 || port > mwic::kMaxPort || baud <= 0) return MWIC_E_NO_READER;
    return mwic::guarded([]() -> std::int32_t {
        const char* named = std::getenv("MWIC_CARD");
        Reader reader;
        reader.image_path = named != nullptr && named[0] != '\0'
                                ? std::string(named)
                                : mwic::platform::default_card_path();
        const std::int32_t status = mwic::load_image(reader.image_path, reader.card);
        if (status != MWIC_OK) return status;
        const std::int32_t handle = mwic::readers().add(std::move(reader));
        return handle > 0 ? handle : MWIC_E_BUSY;
    });
}

KIT_EXPORT int32_t KIT_CALL ic_exit(int32_t handle) {
    return mwic::guarded([handle]() -> std::int32_t {
        return mwic::readers().remove(handle) ? MWIC_OK : MWIC_E_BAD_HANDLE;
    });
}

KIT_EXPORT int32_t KIT_CALL dv_beep(int32_t handle, int32_t length) {
    return mwic::guarded([handle, length]() -> std::int32_t {
        if (mwic::readers().find(handle) == nullptr) return MWIC_E_BAD_HANDLE;
        const char* beep = std::getenv("MWIC_BEEP");
        if (beep != nullptr && beep[0] == '1') {
            std::fprintf(stderr, "mwic_32: beep %d\n", static_cast<int>(length));
        }
        return MWIC_OK;
    });
}

KIT_EXPORT int32_t KIT_CALL asc_hex(const char* text, unsigned char* dest, int32_t count) {
    if (count < 0 || (count > 0 && (text == nullptr || dest == nullptr))) return MWIC_E_PARAM;
    return mwic::text_to_bytes(text, dest, count) ? MWIC_OK : MWIC_E_HEX_TEXT;
}

KIT_EXPORT int32_t KIT_CALL hex_asc(const unsigned char* src, char* text, int32_t count) {
    if (count < 0 || (count > 0 && (src == nullptr || text == nullptr))) return MWIC_E_PARAM;
    mwic::bytes_to_text(src, text, count);
    return MWIC_OK;
}

KIT_EXPORT int32_t KIT_CALL srd_4442(int32_t handle, int32_t offset, int32_t length,
                                     unsigned char* buffer) {
    return mwic::with_card(handle, [&](Reader& reader) {
        return mwic::read_memory(*reader.card, CardType::sle4442, offset, length, buffer);
    });
}

KIT_EXPORT int32_t KIT_CALL csc_4442(int32_t handle, int32_t length, const unsigned char* code) {
    return mwic::with_card(handle, [&](Reader& reader) -> std::int32_t {
        Card next = *reader.card;
        bool verified = reader.verified;
        bool changed = false;
        const std::int32_t status =
            mwic::sle4442_present_psc(next, code, length, &verified, &changed);
        if (changed && !mwic::store(reader, std::move(next))) {
            // The used try could not be recorded: refuse rather than compare
            // without counting.
            reader.verified = false;
            return MWIC_E_IO;
        }
        reader.verified = verified;
        return status;
    });
}

KIT_EXPORT int32_t KIT_CALL swr_4442(int32_t handle, int32_t offset, int32_t length,
                                     const unsigned char* data) {
    return mwic::with_card(handle, [&](Reader& reader) -> std::int32_t {
        Card next = *reader.card;
        const std::int32_t status =
            mwic::sle4442_write(next, reader.verified, offset, length, data);
        if (status != MWIC_OK || next == *reader.card) return status;
        return mwic::store(reader, std::move(next)) ? MWIC_OK : MWIC_E_IO;
    });
}

KIT_EXPORT int32_t KIT_CALL srd_24c64(int32_t handle, int32_t offset, int32_t length,
                                      unsigned char* buffer) {
    return mwic::with_card(handle, [&](Reader& reader) {
        return mwic::read_memory(*reader.card, CardType::at24c64, offset, length, buffer);
    });
}

KIT_EXPORT int32_t KIT_CALL swr_24c64(int32_t handle, int32_t offset, int32_t length,
                                      const unsigned char* data) {
    return mwic::with_card(handle, [&](Reader& reader) -> std::int32_t {
        Card next = *reader.card;
        const std::int32_t status = mwic::at24c64_write(next, offset, length, data);
        if (status != MWIC_OK || next == *reader.card) return status;
        return mwic::store(reader, std::move(next)) ? MWIC_OK : MWIC_E_IO;
    });
}

KIT_EXTERN_C_END
