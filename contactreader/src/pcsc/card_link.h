// The one small interface between the PC/SC backend and the system's PC/SC
// library (pcsc-lite on Linux, WinSCard on Windows). card_link_pcsc.cpp is
// the only code that calls PC/SC; everything above it is plain C++.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mwic::pcsc {

// What a PC/SC call came to, sorted by what the caller does about it.
enum class LinkStatus {
    ok,
    no_service,  // the PC/SC service is not running or went away
    no_reader,   // no such reader, or it was unplugged
    no_card,     // no card in the reader
    card_gone,   // the card this connection was made to was removed or reset
    unsupported, // the reader cannot drive the card (unresponsive, unsupported)
    in_use,      // another program holds the card exclusively
    failed,      // the exchange failed for another reason
};

class CardLink {
  public:
    virtual ~CardLink() = default;

    // The names of the readers, in the order the system lists them.
    virtual LinkStatus list_readers(std::vector<std::string>& names) = 0;
    // Connects exclusively to the card in the named reader; fills its answer
    // to reset. An earlier connection is closed first.
    virtual LinkStatus connect(const std::string& reader, std::vector<std::uint8_t>& atr) = 0;
    // Whether the connected card is still the one connected to.
    virtual LinkStatus status() = 0;
    // Sends one command APDU and receives the response (data and status word).
    virtual LinkStatus transmit(std::span<const std::uint8_t> command,
                                std::vector<std::uint8_t>& response) = 0;
    // After a failed exchange: waits up to `ms` for the reader to tell whether
    // the card left. Returns card_gone, ok (still there) or another status.
    virtual LinkStatus settle(int ms) = 0;
    // Closes the connection, leaving the card as it is.
    virtual void disconnect() = 0;
};

// Establishes a PC/SC context. On failure returns null and the status.
std::unique_ptr<CardLink> open_card_link(LinkStatus& status);

} // namespace mwic::pcsc
