/*
 * Tries a non-blocking recv first and suspends the coroutine only when that finds nothing.
 */
#include "http/socket_read.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace kivosh::http {

task<size_t> receive_some(asio::ip::tcp::socket* sock, char* data, size_t size) {
  for (;;) {
    // MSG_DONTWAIT keeps an empty socket from blocking the loop's thread, whatever mode the socket
    // is in.
    const ssize_t n = ::recv(sock->native_handle(), data, size, MSG_DONTWAIT);
    if (n >= 0) co_return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    auto [ec] = co_await sock->async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    if (ec) co_return 0;
  }
}

}  // namespace kivosh::http
