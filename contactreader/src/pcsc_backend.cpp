// The PC/SC backend: SLE4442 and AT24C64 cards in a CCID contact reader,
// through the readers' class-FF memory-card commands (pcsc/apdu.h) over a
// CardLink (pcsc/card_link.h).
//
// The connection is exclusive and kept from auto_init to ic_exit, so no other
// program touches the card between a caller's reads and writes. Each call
// first asks the reader whether the connected card is still there; a card
// that left (or was reset) ends the connection and everything known about
// it, and the call connects to whatever card is in the reader now.
//
// What is known of the connected card: its memory in 255-byte chunks, read
// on first use and kept up to date by the backend's own writes, so a run of
// small reads costs one command per chunk; and, for an SLE4442, its error
// counter, protection bits and whether a code was accepted. The chip does not
// report a write it skipped, so the backend refuses what the chip would skip
// (no accepted code, a protected byte) and reads back every write.
#include <algorithm>
#include <array>
#include <utility>

#include "backend.h"
#include "mwic_32.h"
#include "pcsc/apdu.h"
#include "pcsc/card_link.h"

namespace mwic {

namespace {

using pcsc::LinkStatus;

// How long a failed exchange waits for the reader to tell that the card left.
constexpr int kSettleMs = 1500;

std::int32_t status_of(LinkStatus link) {
    switch (link) {
    case LinkStatus::ok:
        return MWIC_OK;
    case LinkStatus::no_service:
    case LinkStatus::no_reader:
        return MWIC_E_NO_READER;
    case LinkStatus::no_card:
    case LinkStatus::card_gone:
        return MWIC_E_NO_CARD;
    case LinkStatus::unsupported:
        return MWIC_E_WRONG_CARD_TYPE;
    case LinkStatus::in_use:
        return MWIC_E_BUSY;
    case LinkStatus::failed:
        break;
    }
    return MWIC_E_IO;
}

bool in_range(std::int32_t offset, std::int32_t length, int size) {
    return offset >= 0 && length >= 0 && offset <= size &&
           static_cast<std::int64_t>(offset) + length <= size;
}

class PcscBackend final : public Backend {
  public:
    PcscBackend(std::unique_ptr<pcsc::CardLink> link, std::string reader)
        : link_(std::move(link)), reader_(std::move(reader)) {}

    // Connects to the card in the reader.
    std::int32_t connect() {
        forget();
        std::vector<std::uint8_t> atr;
        const LinkStatus link = link_->connect(reader_, atr);
        if (link != LinkStatus::ok) return status_of(link);
        connected_ = true;
        type_ = apdu::family_of_atr(atr);
        memory_.assign(static_cast<std::size_t>(memory_size(type_)), 0);
        loaded_.assign(static_cast<std::size_t>(chunks()), false);
        return MWIC_OK;
    }

    std::int32_t read(CardType type, std::int32_t offset, std::int32_t length,
                      std::uint8_t* out) override {
        std::int32_t status = ready(type);
        if (status != MWIC_OK) return status;
        if (!in_range(offset, length, memory_size(type))) return MWIC_E_RANGE;
        if (length == 0) return MWIC_OK;
        if (out == nullptr) return MWIC_E_PARAM;
        status = load(offset, length);
        if (status != MWIC_OK) return status;
        std::copy_n(memory_.begin() + offset, length, out);
        return MWIC_OK;
    }

    std::int32_t present_code(std::int32_t length, const std::uint8_t* code) override {
        std::int32_t status = ready(CardType::sle4442);
        if (status != MWIC_OK) return status;
        if (length != 3 || code == nullptr) return MWIC_E_PARAM;
        verified_ = false;
        status = load_counter();
        if (status != MWIC_OK) return status;
        if (*counter_ == 0) return MWIC_E_LOCKED;
        std::array<std::uint8_t, 3> psc{code[0], code[1], code[2]};
        apdu::Response response;
        status = exchange(apdu::present_code(psc), response);
        psc.fill(0);
        if (status != MWIC_OK) return status;
        const apdu::Verdict verdict = apdu::verdict_of(response);
        counter_ = verdict.counter;
        verified_ = verdict.status == MWIC_OK;
        return verdict.status;
    }

    std::int32_t change_code(std::int32_t length, const std::uint8_t* code) override {
        std::int32_t status = ready(CardType::sle4442);
        if (status != MWIC_OK) return status;
        if (length != 3 || code == nullptr) return MWIC_E_PARAM;
        status = may_write();
        if (status != MWIC_OK) return status;
        std::array<std::uint8_t, 3> psc{code[0], code[1], code[2]};
        apdu::Response response;
        status = exchange(apdu::change_code(psc), response);
        if (status == MWIC_OK) status = apdu::status_of(response.sw);
        // The code cannot be read back; presenting the new one shows that it
        // took (a match costs no try).
        if (status == MWIC_OK) {
            status = present_code(3, psc.data());
            if (status == MWIC_E_PSC_REFUSED) status = MWIC_E_IO;
        }
        psc.fill(0);
        return status;
    }

    std::int32_t write_sle4442(std::int32_t offset, std::int32_t length,
                               const std::uint8_t* data) override {
        std::int32_t status = ready(CardType::sle4442);
        if (status != MWIC_OK) return status;
        if (!in_range(offset, length, kSle4442Size)) return MWIC_E_RANGE;
        status = may_write();
        if (status != MWIC_OK) return status;
        if (length == 0) return MWIC_OK;
        if (data == nullptr) return MWIC_E_PARAM;
        if (offset < kSle4442ProtectedSpan) {
            status = load_protection();
            if (status != MWIC_OK) return status;
            for (std::int32_t i = offset; i < offset + length && i < kSle4442ProtectedSpan; ++i)
                if (((*protection_ >> i) & 1u) == 0) return MWIC_E_PROTECTED;
        }
        return write_span(offset, length, data);
    }

    std::int32_t write_at24c64(std::int32_t offset, std::int32_t length,
                               const std::uint8_t* data) override {
        const std::int32_t status = ready(CardType::at24c64);
        if (status != MWIC_OK) return status;
        if (offset < 0 || offset >= kAt24c64Size || length < 0 || length > kAt24c64Page)
            return MWIC_E_RANGE;
        if (length == 0) return MWIC_OK;
        if (data == nullptr) return MWIC_E_PARAM;
        // As the chip's page write: past the page end, back to its start.
        const std::int32_t page_end = (offset | (kAt24c64Page - 1)) + 1;
        const std::int32_t first = std::min(length, page_end - offset);
        std::int32_t result = write_span(offset, first, data);
        if (result == MWIC_OK && first < length)
            result = write_span(page_end - kAt24c64Page, length - first, data + first);
        return result;
    }

  private:
    int chunks() const { return (memory_size(type_) + apdu::kMaxChunk - 1) / apdu::kMaxChunk; }

    // Drops everything known of the connected card.
    void forget() {
        connected_ = false;
        selected_ = false;
        verified_ = false;
        counter_.reset();
        protection_.reset();
        memory_.clear();
        loaded_.clear();
    }

    // Makes sure the card of this connection is still in the reader (else
    // connects to the one there now), is of family `type` and is selected.
    std::int32_t ready(CardType type) {
        if (connected_) {
            const LinkStatus link = link_->status();
            if (link != LinkStatus::ok) {
                link_->disconnect();
                forget();
                if (link != LinkStatus::card_gone) return status_of(link);
            }
        }
        if (!connected_) {
            const std::int32_t status = connect();
            if (status != MWIC_OK) return status;
        }
        if (type_ != type) return MWIC_E_WRONG_CARD_TYPE;
        if (selected_) return MWIC_OK;
        for (const auto& command : apdu::select(type)) {
            apdu::Response response;
            const std::int32_t status = exchange(command, response);
            if (status != MWIC_OK) return status;
            if (response.sw != apdu::kSwOk) return MWIC_E_WRONG_CARD_TYPE;
        }
        selected_ = true;
        return MWIC_OK;
    }

    // One command and its response. A failed exchange whose card left the
    // reader is MWIC_E_NO_CARD and ends the connection.
    std::int32_t exchange(const apdu::Bytes& command, apdu::Response& response) {
        std::vector<std::uint8_t> raw;
        LinkStatus link = link_->transmit(command, raw);
        auto split = link == LinkStatus::ok ? apdu::split(raw) : std::nullopt;
        // No status word counts as a failed exchange: some drivers return
        // an empty answer when the card went away in the middle.
        if (link == LinkStatus::ok && !split) link = LinkStatus::failed;
        if (link == LinkStatus::failed) {
            const LinkStatus after = link_->settle(kSettleMs);
            if (after != LinkStatus::ok) link = after;
        }
        if (link != LinkStatus::ok) {
            if (link != LinkStatus::failed) {
                link_->disconnect();
                forget();
            }
            return status_of(link);
        }
        response = std::move(*split);
        return MWIC_OK;
    }

    // Reads the chunks covering [offset, offset + length) not known yet.
    std::int32_t load(std::int32_t offset, std::int32_t length) {
        const int size = memory_size(type_);
        for (int chunk = offset / apdu::kMaxChunk; chunk <= (offset + length - 1) / apdu::kMaxChunk;
             ++chunk) {
            if (loaded_[static_cast<std::size_t>(chunk)]) continue;
            const int start = chunk * apdu::kMaxChunk;
            const int count = std::min(apdu::kMaxChunk, size - start);
            apdu::Response response;
            const std::int32_t status = exchange(apdu::read(start, count), response);
            if (status != MWIC_OK) return status;
            if (response.sw != apdu::kSwOk) return apdu::status_of(response.sw);
            // One older driver appends the 4 protection bytes: take the count.
            if (response.data.size() < static_cast<std::size_t>(count)) return MWIC_E_IO;
            std::copy_n(response.data.begin(), count, memory_.begin() + start);
            loaded_[static_cast<std::size_t>(chunk)] = true;
        }
        return MWIC_OK;
    }

    std::int32_t load_counter() {
        if (counter_) return MWIC_OK;
        apdu::Response response;
        const std::int32_t status = exchange(apdu::read_error_counter(), response);
        if (status != MWIC_OK) return status;
        counter_ = apdu::error_counter_of(response);
        if (!counter_) return response.sw == apdu::kSwOk ? MWIC_E_IO : apdu::status_of(response.sw);
        return MWIC_OK;
    }

    std::int32_t load_protection() {
        if (protection_) return MWIC_OK;
        apdu::Response response;
        const std::int32_t status = exchange(apdu::read_protection(), response);
        if (status != MWIC_OK) return status;
        protection_ = apdu::protection_of(response);
        if (!protection_)
            return response.sw == apdu::kSwOk ? MWIC_E_IO : apdu::status_of(response.sw);
        return MWIC_OK;
    }

    // SLE4442: the checks the chip would make silently.
    std::int32_t may_write() {
        const std::int32_t status = load_counter();
        if (status != MWIC_OK) return status;
        if (*counter_ == 0) return MWIC_E_LOCKED;
        return verified_ ? MWIC_OK : MWIC_E_NOT_VERIFIED;
    }

    // Writes bytes that lie within memory, in commands of at most 255
    // bytes, then reads them back; a byte that did not take is MWIC_E_IO.
    std::int32_t write_span(std::int32_t offset, std::int32_t length, const std::uint8_t* data) {
        for (std::int32_t done = 0; done < length;) {
            const std::int32_t count = std::min(length - done, apdu::kMaxChunk);
            apdu::Response response;
            std::int32_t status = exchange(
                apdu::write(offset + done, std::span(data + done, static_cast<std::size_t>(count))),
                response);
            if (status == MWIC_OK) status = apdu::status_of(response.sw);
            // Whatever happened, what the card holds there is no longer known.
            for (int chunk = (offset + done) / apdu::kMaxChunk;
                 connected_ && chunk <= (offset + done + count - 1) / apdu::kMaxChunk; ++chunk)
                loaded_[static_cast<std::size_t>(chunk)] = false;
            if (status != MWIC_OK) return status;
            done += count;
        }
        const std::int32_t status = load(offset, length);
        if (status != MWIC_OK) return status;
        return std::equal(data, data + length, memory_.begin() + offset) ? MWIC_OK : MWIC_E_IO;
    }

    std::unique_ptr<pcsc::CardLink> link_;
    std::string reader_;
    bool connected_ = false;
    CardType type_ = CardType::sle4442;
    bool selected_ = false;
    std::vector<std::uint8_t> memory_;
    std::vector<bool> loaded_;
    bool verified_ = false;
    std::optional<std::uint8_t> counter_;
    std::optional<std::uint32_t> protection_;
};

} // namespace

std::unique_ptr<Backend> open_pcsc_backend(const ReaderChoice& choice, std::int32_t port,
                                           std::int32_t& status) {
    LinkStatus link_status = LinkStatus::ok;
    auto link = pcsc::open_card_link(link_status);
    if (!link) {
        status = MWIC_E_NO_READER;
        return nullptr;
    }
    std::vector<std::string> names;
    link_status = link->list_readers(names);
    if (link_status != LinkStatus::ok) {
        status = MWIC_E_NO_READER;
        return nullptr;
    }
    std::string reader;
    if (choice.kind == ReaderChoice::Kind::pcsc_name) {
        const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return name.find(choice.name_part) != std::string::npos;
        });
        if (found != names.end()) reader = *found;
    } else if (port >= 0 && static_cast<std::size_t>(port) < names.size()) {
        reader = names[static_cast<std::size_t>(port)];
    }
    if (reader.empty()) {
        status = MWIC_E_NO_READER;
        return nullptr;
    }
    auto backend = std::make_unique<PcscBackend>(std::move(link), std::move(reader));
    status = backend->connect();
    if (status != MWIC_OK) return nullptr;
    return backend;
}

} // namespace mwic
