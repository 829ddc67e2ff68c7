#include <winsock2.h>

#include "platform/socket.h"

namespace keycardd::http::platform {

bool peer_has_gone(NativeSocket s) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    if (WSAPoll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
    if ((p.revents & POLLRDNORM) == 0) return false;
    // Readable: a close reads as zero bytes, a reset as an error; data does
    // not say either.
    char byte = 0;
    const int n = ::recv(s, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

void send_now(NativeSocket s, std::string_view data) {
    // Asio keeps its sockets non-blocking: send takes what fits and returns.
    (void)::send(s, data.data(), static_cast<int>(data.size()), 0);
}

void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    using exclusive_address_use =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address_use(true));
}

} // namespace keycardd::http::platform
