// Watching for the client leaving while a handler works: the end of its stream or a reset, or
// a write to it that failed. Bytes that arrive meanwhile (a pipelined request) are no sign of
// life: they stay in the socket for the next request, and the end is still seen.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/input_buffer.hpp"
#include "http/message.hpp"

namespace kivosh::http {

class client_watch {
 public:
  client_watch(asio::ip::tcp::socket& sock, const input_buffer& in) : sock_(sock), in_(in) {}

  // A new exchange. owner is kept alive while the client is watched.
  void start(std::weak_ptr<void> owner);
  // Ends the exchange's watch.
  void finish();

  // The event of the client's leaving. Watching reads the socket, so it starts only once the
  // request's body has been read (body_done), at the first call after that.
  event& gone(bool body_done);
  // A write to the client failed: it is gone.
  void left();

 private:
  task<> watch(std::shared_ptr<void> keep, std::uint64_t round,
               std::shared_ptr<asio::cancellation_signal> cancel);

  asio::ip::tcp::socket& sock_;
  const input_buffer& in_;
  std::optional<event> gone_;
  // The current watch's own: a signal shared by successive watches could reach a wait that
  // has ended, on a descriptor that no longer exists.
  std::shared_ptr<asio::cancellation_signal> cancel_;
  bool watching_ = false;
  std::uint64_t round_ = 0;  // which exchange's watch is the current one
  std::weak_ptr<void> owner_;
};

}  // namespace kivosh::http
