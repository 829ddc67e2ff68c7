// The exports of the contact reader library: a handle table of open readers,
// each with the backend MWIC_READER chose when it opened (card image or
// PC/SC reader). Every export holds the library lock for its whole call and
// turns any exception into MWIC_E_INTERNAL.
#include "mwic_32.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "backend.h"
#include "hex.h"
#include "platform/card_file.h"
#include "status_text.h"

namespace mwic {

namespace {

// When this many readers are open, `add` refuses and auto_init returns MWIC_E_BUSY.
constexpr std::size_t kMaxReaders = 64;
// auto_init rejects any port outside 0 to 255 before taking the lock. Only the PC/SC backend
// receives the port.
constexpr std::int32_t kMaxPort = 255;

// The entry owns its backend, so removing it in ic_exit destroys that backend.
struct Reader {
    std::unique_ptr<Backend> backend;
};

// Maps handles to open readers. Every use of readers() in this file runs inside `guarded`.
class ReaderTable {
  public:
    // Returns the new handle, or 0 when the table is full.
    std::int32_t add(Reader reader) {
        // The full check comes first, so the search below always ends. At most 63 handles are
        // taken at that point.
        if (readers_.size() >= kMaxReaders) return 0;
        // Skips zero, negatives and handles still open. Example: if next_ is 3 and handle 3 is
        // still open, 4 is tried.
        while (next_ <= 0 || readers_.count(next_) != 0) {
            next_ = next_ <= 0 ? 1 : next_ + 1;
        }
        const std::int32_t handle = next_;
        // Wraps from INT32_MAX to 1, so the signed increment never overflows. Handles therefore
        // stay positive, which auto_init's `handle > 0` test relies on.
        next_ = handle == INT32_MAX ? 1 : handle + 1;
        readers_.emplace(handle, std::move(reader));
        return handle;
    }
    // The pointer stays valid until this handle is erased, because std::map does not move its
    // nodes.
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

// Runs one export under the library lock; nothing is raised to the caller.
template <class Body> std::int32_t guarded(Body body) {
    try {
        // The lock is taken inside `try`, so an exception from taking it, or from the body, also
        // yields MWIC_E_INTERNAL.
        platform::GlobalLock lock;
        return body();
    } catch (...) {
        return MWIC_E_INTERNAL;
    }
}

// Runs a card operation on a handle's backend.
template <class Operation> std::int32_t with_card(std::int32_t handle, Operation operation) {
    // The handle lookup and the card operation happen in one locked call, so the backend found
    // here is used under the same hold of the lock.
    return guarded([&]() -> std::int32_t {
        Reader* reader = readers().find(handle);
        if (reader == nullptr) return MWIC_E_BAD_HANDLE;
        return operation(*reader->backend);
    });
}

} // namespace

} // namespace mwic

using mwic::Backend;
using mwic::CardType;
using mwic::Reader;

KIT_EXTERN_C_BEGIN

KIT_EXPORT int32_t KIT_CALL auto_init(int32_t port, int32_t baud) {
    // Parameters are checked before the lock. Baud only has to be positive and is not used further
    // here.
    if (port < 0 || port > mwic::kMaxPort || baud <= 0) return MWIC_E_NO_READER;
    return mwic::guarded([port]() -> std::int32_t {
        const auto choice = mwic::parse_reader_choice(std::getenv("MWIC_READER"));
        if (!choice) return MWIC_E_NO_READER;
        std::int32_t status = MWIC_OK;
        Reader reader;
        if (choice->kind == mwic::ReaderChoice::Kind::image) {
            // If MWIC_CARD is unset or empty, the platform's default card path is used.
            const char* named = std::getenv("MWIC_CARD");
            reader.backend = mwic::open_image_backend(named != nullptr && named[0] != '\0'
                                                          ? std::string(named)
                                                          : mwic::platform::default_card_path(),
                                                      status);
        } else {
            reader.backend = mwic::open_pcsc_backend(*choice, port, status);
        }
        // The opener sets `status`. For an image this is the result of the first read of the card
        // file.
        if (!reader.backend) return status;
        // The backend is opened before the table is checked. If the table is full, it is destroyed
        // when the lambda returns.
        const std::int32_t handle = mwic::readers().add(std::move(reader));
        return handle > 0 ? handle : MWIC_E_BUSY;
    });
}

KIT_EXPORT int32_t KIT_CALL ic_exit(int32_t handle) {
    return mwic::guarded([handle]() -> std::int32_t {
        return mwic::readers().remove(handle) ? MWIC_OK : MWIC_E_BAD_HANDLE;
    });
}

// Makes no sound. Only when MWIC_BEEP starts with '1' is a line logged to stderr.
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

// A count of 0 allows null pointers. These checks run before the lock is taken.
KIT_EXPORT int32_t KIT_CALL asc_hex(const char* text, unsigned char* dest, int32_t count) {
    if (count < 0 || (count > 0 && (text == nullptr || dest == nullptr))) return MWIC_E_PARAM;
    return mwic::guarded([&]() -> std::int32_t {
        return mwic::text_to_bytes(text, dest, count) ? MWIC_OK : MWIC_E_HEX_TEXT;
    });
}

KIT_EXPORT int32_t KIT_CALL hex_asc(const unsigned char* src, char* text, int32_t count) {
    if (count < 0 || (count > 0 && (src == nullptr || text == nullptr))) return MWIC_E_PARAM;
    return mwic::guarded([&]() -> std::int32_t {
        mwic::bytes_to_text(src, text, count);
        return MWIC_OK;
    });
}

// Offset, length and buffer checks are left to the backend's read.
KIT_EXPORT int32_t KIT_CALL srd_4442(int32_t handle, int32_t offset, int32_t length,
                                     unsigned char* buffer) {
    return mwic::with_card(handle, [&](Backend& card) {
        return card.read(CardType::sle4442, offset, length, buffer);
    });
}

KIT_EXPORT int32_t KIT_CALL csc_4442(int32_t handle, int32_t length, const unsigned char* code) {
    return mwic::with_card(handle, [&](Backend& card) { return card.present_code(length, code); });
}

KIT_EXPORT int32_t KIT_CALL wsc_4442(int32_t handle, int32_t length, const unsigned char* code) {
    return mwic::with_card(handle, [&](Backend& card) { return card.change_code(length, code); });
}

KIT_EXPORT int32_t KIT_CALL swr_4442(int32_t handle, int32_t offset, int32_t length,
                                     const unsigned char* data) {
    return mwic::with_card(handle,
                           [&](Backend& card) { return card.write_sle4442(offset, length, data); });
}

KIT_EXPORT int32_t KIT_CALL srd_24c64(int32_t handle, int32_t offset, int32_t length,
                                      unsigned char* buffer) {
    return mwic::with_card(handle, [&](Backend& card) {
        return card.read(CardType::at24c64, offset, length, buffer);
    });
}

KIT_EXPORT int32_t KIT_CALL swr_24c64(int32_t handle, int32_t offset, int32_t length,
                                      const unsigned char* data) {
    return mwic::with_card(handle,
                           [&](Backend& card) { return card.write_at24c64(offset, length, data); });
}

// Not guarded: this export takes no lock and does not catch exceptions.
KIT_EXPORT const char* KIT_CALL mwic_status_text(int32_t status) {
    return mwic::status_text(status);
}

KIT_EXTERN_C_END
