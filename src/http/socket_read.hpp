// Reading a client's socket: what has arrived is taken at once, and readiness is waited for
// only when nothing has (the reactor's round costs more than a read that finds data).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "http/message.hpp"

namespace kivosh::http {

// Completion of an operation awaited with its error as a value, never thrown.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read while a head or a body arrives.
inline constexpr size_t kReadChunk = 16 * 1024;

// Reads what has arrived (at least one byte) into [data, data + size), waiting for it if need
// be; 0 when the client has closed, the connection failed or the wait was cancelled.
task<size_t> receive_some(asio::ip::tcp::socket* sock, char* data, size_t size);

}  // namespace kivosh::http
