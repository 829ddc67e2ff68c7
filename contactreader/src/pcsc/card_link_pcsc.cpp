// CardLink over the PC/SC API: pcsc-lite on Linux, WinSCard on Windows.
// The API is the same on both; only the library linked differs.
#include <chrono>
#include <thread>

#include "pcsc/card_link.h"

#ifdef _WIN32
#include <windows.h>
#include <winscard.h>
#else
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
// pcsc-lite has only the 8-bit text forms, under the plain names.
#define SCardListReadersA SCardListReaders
#define SCardConnectA SCardConnect
#define SCardStatusA SCardStatus
#endif

namespace mwic::pcsc {

namespace {

// A reply carries at most 256 data bytes and the status word.
constexpr DWORD kMaxResponse = 258;
// The size of the buffer for the reader list, a run of NUL-terminated names.
constexpr DWORD kMaxReaderList = 16384;

// NO_READERS_AVAILABLE maps to no_service here, but list_readers handles it first and treats it as
// an empty list.
LinkStatus status_of(LONG rv) {
    switch (rv) {
    case SCARD_S_SUCCESS:
        return LinkStatus::ok;
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_NO_READERS_AVAILABLE:
        return LinkStatus::no_service;
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
        return LinkStatus::no_reader;
    case SCARD_E_NO_SMARTCARD:
        return LinkStatus::no_card;
    case SCARD_W_REMOVED_CARD:
    case SCARD_W_RESET_CARD:
    case SCARD_E_INVALID_HANDLE:
        return LinkStatus::card_gone;
    case SCARD_W_UNRESPONSIVE_CARD:
    case SCARD_W_UNSUPPORTED_CARD:
    case SCARD_E_CARD_UNSUPPORTED:
    case SCARD_E_PROTO_MISMATCH:
        return LinkStatus::unsupported;
    case SCARD_E_SHARING_VIOLATION:
        return LinkStatus::in_use;
    default:
        return LinkStatus::failed;
    }
}

class PcscLink final : public CardLink {
  public:
    explicit PcscLink(SCARDCONTEXT context) : context_(context) {}
    // Disconnects before releasing the context, leaving the card as it is.
    ~PcscLink() override {
        disconnect();
        SCardReleaseContext(context_);
    }
    PcscLink(const PcscLink&) = delete;
    PcscLink& operator=(const PcscLink&) = delete;

    LinkStatus list_readers(std::vector<std::string>& names) override {
        names.clear();
        std::vector<char> list(kMaxReaderList);
        DWORD length = kMaxReaderList;
        const LONG rv = SCardListReadersA(context_, nullptr, list.data(), &length);
        // No readers counts as success with an empty list.
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return LinkStatus::ok;
        if (rv != SCARD_S_SUCCESS) return status_of(rv);
        // The clamp keeps the loop inside the buffer even if the reported length is larger.
        if (length > kMaxReaderList) length = kMaxReaderList;
        // Walks the names until the empty name that ends the list. Example: "A\0B\0\0" gives A and
        // B.
        for (DWORD at = 0; at < length && list[at] != '\0';) {
            std::string name(&list[at]);
            at += static_cast<DWORD>(name.size()) + 1;
            names.push_back(std::move(name));
        }
        return LinkStatus::ok;
    }

    LinkStatus connect(const std::string& reader, std::vector<std::uint8_t>& atr) override {
        // Only one connection is kept. Exclusive sharing makes another program's hold on the card
        // show as in_use.
        disconnect();
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const LONG rv = SCardConnectA(context_, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
        if (rv != SCARD_S_SUCCESS) return status_of(rv);
        // The handle is stored only on success, and disconnect() has already cleared connected_ on
        // every path.
        card_ = card;
        connected_ = true;
        protocol_ = protocol;
        // If the ATR read fails, the connection stays open and connected_ remains true.
        return read_atr(atr);
    }

    LinkStatus status() override {
        std::vector<std::uint8_t> atr;
        return read_atr(atr);
    }

    LinkStatus transmit(std::span<const std::uint8_t> command,
                        std::vector<std::uint8_t>& response) override {
        if (!connected_) return LinkStatus::card_gone;
        // The buffer is sized for the largest reply, then trimmed to the length PC/SC reports.
        response.assign(kMaxResponse, 0);
        DWORD length = kMaxResponse;
        // Any negotiated protocol other than T1 is sent with the T0 header.
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        const LONG rv =
            SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                          response.data(), &length);
        if (rv != SCARD_S_SUCCESS) {
            response.clear();
            return status_of(rv);
        }
        response.resize(length);
        return LinkStatus::ok;
    }

    // Polls status every 50 ms and returns the first non-ok result. Example: with ms = 120 there
    // are checks at about 0, 50, 100 and 150 ms, and then ok is returned. With ms of 0 or less
    // there is one check.
    LinkStatus settle(int ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const LinkStatus now = status();
            if (now != LinkStatus::ok) return now;
            if (std::chrono::steady_clock::now() >= deadline) return LinkStatus::ok;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void disconnect() override {
        // Calling it again is harmless, so the destructor and connect can call it unconditionally.
        if (!connected_) return;
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        connected_ = false;
    }

  private:
    // Also detects removal, because status reports SCARD_PRESENT. The name is fetched but not
    // used.
    LinkStatus read_atr(std::vector<std::uint8_t>& atr) {
        if (!connected_) return LinkStatus::card_gone;
        char name[512];
        DWORD name_length = sizeof name;
        DWORD state = 0;
        DWORD protocol = 0;
        BYTE answer[64];
        DWORD answer_length = sizeof answer;
        const LONG rv =
            SCardStatusA(card_, name, &name_length, &state, &protocol, answer, &answer_length);
        if (rv != SCARD_S_SUCCESS) return status_of(rv);
        if ((state & SCARD_PRESENT) == 0) return LinkStatus::card_gone;
        // An answer longer than the 64-byte buffer gives an empty ATR, not a partial one.
        atr.assign(answer, answer + (answer_length <= sizeof answer ? answer_length : 0));
        return LinkStatus::ok;
    }

    SCARDCONTEXT context_;
    SCARDHANDLE card_ = 0;
    bool connected_ = false;
    DWORD protocol_ = 0;
};

} // namespace

std::unique_ptr<CardLink> open_card_link(LinkStatus& status) {
    SCARDCONTEXT context = 0;
    // The context has user scope and is released in the destructor.
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    status = status_of(rv);
    if (rv != SCARD_S_SUCCESS) {
        // An unclassified failure to establish the context is reported as no_service.
        if (status == LinkStatus::ok || status == LinkStatus::failed)
            status = LinkStatus::no_service;
        return nullptr;
    }
    return std::make_unique<PcscLink>(context);
}

} // namespace mwic::pcsc
