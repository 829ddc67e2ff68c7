// Test side of the virtual PC/SC memory card (memcard.py): its control
// socket, named by MWIC_TEST_MEMCARD (scripts/test-pcsc.sh sets it), and
// waits for pcscd to see the card come and go, by its reader's events.
#pragma once

#include <PCSC/winscard.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace memcard {

// The reader the card is in, as MWIC_READER names it, and its full name.
inline constexpr const char* kReaderName = "Virtual PCD 00 00";
inline constexpr const char* kReaderChoice = "pcsc";

// Whether a virtual card is there to test with.
inline bool available() {
    const char* path = std::getenv("MWIC_TEST_MEMCARD");
    return path != nullptr && path[0] != '\0';
}

// Sends one control line; returns the answer line, or "error: ..." when the
// card program cannot be reached.
inline std::string command(const std::string& line) {
    const char* path = std::getenv("MWIC_TEST_MEMCARD");
    if (path == nullptr) return "error: MWIC_TEST_MEMCARD is not set";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error: socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string out = line + "\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
                answer += c;
        }
    } else {
        answer = "error: cannot connect to " + std::string(path);
    }
    ::close(fd);
    return answer;
}

// Waits until pcscd shows the reader with a card (present) or empty; polls
// the reader's state changes, at most timeout_ms in all.
inline bool wait_for_card(bool present, int timeout_ms = 10000) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    SCARD_READERSTATE state{};
    state.szReader = kReaderName;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        const LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(left), &state, 1);
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
        const DWORD now = state.dwEventState;
        const bool has_card = (now & SCARD_STATE_PRESENT) != 0 && (now & SCARD_STATE_MUTE) == 0;
        const bool empty = (now & SCARD_STATE_EMPTY) != 0;
        if (present ? has_card : empty) {
            reached = true;
            break;
        }
        if (rv == SCARD_E_TIMEOUT) break;
        state.dwCurrentState = now & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return reached;
}

// Pulls the card and waits until pcscd has seen it go.
inline bool remove() {
    if (command("remove") != "ok") return false;
    return wait_for_card(false);
}

// Puts the card of a card image into the reader (pulling any card first, so
// that pcscd sees a new card) and waits until pcscd has it.
inline bool insert(const std::string& image) {
    if (!remove()) return false;
    if (command("insert " + image) != "ok") return false;
    return wait_for_card(true);
}

// APDUs the card answered since the last reset_count().
inline long count() {
    return std::strtol(command("count").c_str(), nullptr, 10);
}
inline void reset_count() {
    command("reset-count");
}

} // namespace memcard
