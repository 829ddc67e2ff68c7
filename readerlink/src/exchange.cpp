// The exchange loop: the only place where the protocol touches the port.
#include <algorithm>
#include <array>
#include <cstring>

#include "frame.h"

namespace zarvel::frame {

std::int32_t exchange(platform::PortHandle handle, std::uint32_t code, const char* payload,
                      std::uint8_t* reply, std::int32_t* expected) noexcept {
    platform::purge_port(handle);

    std::array<std::uint8_t, kMaxRequest + 1> request{};
    const std::size_t total = build_request(code, payload, std::strlen(payload), request.data());
    if (total == 0) return kWriteFailed;

    // A write call that fails or times out is retried; the request counts
    // as written only when all of its bytes went out within the calls.
    std::size_t offset = 0;
    for (int call = 0; call < kMaxWriteCalls && offset < total; ++call) {
        std::size_t written = 0;
        if (platform::write_some(handle, request.data() + offset, total - offset, &written))
            offset += std::min(written, total - offset);
    }
    if (offset < total) return kWriteFailed;

    ReplyParser parser(*expected);
    const std::int64_t deadline =
        platform::monotonic_ms() + reply_deadline_ms(platform::line_rate(handle));
    for (;;) {
        const std::int64_t left = deadline - platform::monotonic_ms();
        if (left <= 0) break;
        std::uint8_t c = 0;
        const int wait = static_cast<int>(std::min<std::int64_t>(left, platform::kReadTimeoutMs));
        if (platform::read_byte(handle, &c, wait) != platform::ReadResult::byte) break;
        if (parser.feed(c)) break;
    }
    return parser.finish(reply, expected);
}

} // namespace zarvel::frame
