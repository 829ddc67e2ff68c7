// The few socket calls of the HTTP layer that Asio does not cover, one file
// per platform (socket_posix.cpp, socket_win32.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace keycardd::http::platform {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

/// True when the peer of the connected socket `s` has closed its side or
/// reset the connection. POSIX sees a close behind unread bytes too; Windows
/// sees it once the unread bytes are read.
bool peer_has_gone(NativeSocket s);

/// Hands `data` to the socket's send buffer without waiting and without a
/// signal on a closed peer; what does not fit is dropped.
void send_now(NativeSocket s, std::string_view data);

/// Makes `acceptor` (open, not bound) a listener that no other process can
/// share: a second keycardd on the same port fails to bind. POSIX: address
/// reuse, so a restart binds at once despite connections in TIME_WAIT;
/// Windows: exclusive use (its address reuse would let another process take
/// the port).
void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor);

} // namespace keycardd::http::platform
