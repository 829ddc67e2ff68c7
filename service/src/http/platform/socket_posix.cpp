/*
 * POSIX forms of the platform calls: a zero-timeout poll that reports peer hang-up or error, a
 * non-blocking send that raises no SIGPIPE, and address reuse on the listener.
 */
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket.h"

namespace keycardd::http::platform {

bool peer_has_gone(NativeSocket s) {
    pollfd p{s, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void send_now(NativeSocket s, std::string_view data) {
    (void)::send(s, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

} // namespace keycardd::http::platform
