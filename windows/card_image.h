// Card images for the contact reader stand-in mwic_32.dll, in its card image
// format (a JSON text: type, memory as lines of 16 bytes in hex, and for an
// SLE4442 the security code, error counter and protection bits). A test
// writes one into the Windows temporary folder, "inserts" it by pointing
// MWIC_CARD at it before auto_init, and the image is deleted again with the
// object.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "card_key.h"

namespace wintest {

class CardImage {
  public:
    // A fresh SLE4442 as a card maker delivers it: A2 13 10 91 in bytes 0 to
    // 3, the serial in bytes 28 to 31, FF elsewhere, bytes 0 to 31 protected,
    // error counter 7 and the given 3-byte security code.
    static CardImage sle4442(const char* name, const Serial4& serial,
                             const std::array<std::uint8_t, 3>& psc) {
        std::vector<std::uint8_t> memory(256, 0xFF);
        const std::uint8_t atr[] = {0xA2, 0x13, 0x10, 0x91};
        for (std::size_t i = 0; i < 4; ++i) {
            memory[i] = atr[i];
            memory[28 + i] = serial[i];
        }
        std::string text = "{\n  \"format\": \"mwic_32 card image\",\n  \"version\": 1,\n"
                           "  \"type\": \"SLE4442\",\n  \"error_counter\": 7,\n  \"psc\": \"" +
                           hex(psc.data(), psc.size()) + "\",\n  \"protection\": \"" +
                           std::string(32, '0') + "\",\n";
        return CardImage(name, text + memory_json(memory));
    }

    // A blank AT24C64: 8192 bytes of FF.
    static CardImage at24c64(const char* name) {
        const std::vector<std::uint8_t> memory(8192, 0xFF);
        return CardImage(name, "{\n  \"format\": \"mwic_32 card image\",\n  \"version\": 1,\n"
                               "  \"type\": \"AT24C64\",\n" +
                                   memory_json(memory));
    }

    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;
    CardImage(CardImage&& other) noexcept
        : path_(std::move(other.path_)), written_(other.written_) {
        other.written_ = false;
    }
    CardImage& operator=(CardImage&&) = delete;
    ~CardImage() {
        if (written_) DeleteFileA(path_.c_str());
    }

    bool written() const { return written_; }
    const std::string& path() const { return path_; }

    // Points MWIC_CARD at this image: the next auto_init of mwic_32.dll opens
    // it. The DLL reads the variable with the C runtime's getenv, so it is
    // set through the C runtime, which also sets the process environment.
    bool insert() const { return _putenv(("MWIC_CARD=" + path_).c_str()) == 0; }

  private:
    CardImage(const char* name, const std::string& text) {
        char folder[MAX_PATH + 1] = {};
        const DWORD length = GetTempPathA(sizeof folder, folder);
        path_ = length > 0 && length < sizeof folder ? std::string(folder, length) : ".\\";
        if (path_.back() != '\\') path_ += '\\';
        path_ += "kit-" + std::string(name) + "-" + std::to_string(GetCurrentProcessId()) + ".json";
        const HANDLE file = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        DWORD put = 0;
        const bool ok =
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) != 0 &&
            put == text.size();
        const bool closed = CloseHandle(file) != 0;
        written_ = ok && closed;
        if (!written_) DeleteFileA(path_.c_str()); // no half-written card left behind
    }

    static std::string memory_json(const std::vector<std::uint8_t>& memory) {
        std::string text = "  \"memory\": [\n";
        for (std::size_t at = 0; at < memory.size(); at += 16) {
            text += "    \"" + hex(memory.data() + at, 16) + "\"";
            text += at + 16 < memory.size() ? ",\n" : "\n";
        }
        return text + "  ]\n}\n";
    }

    std::string path_;
    bool written_ = false;
};

} // namespace wintest
