// Reading a request's body (Content-Length or chunked). Bytes are read only as the handler asks
// for them; nothing is buffered beyond one read, a chunk-size line or the trailers, all of them
// bounded.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "http/chunked.hpp"
#include "http/input_buffer.hpp"
#include "http/message.hpp"
#include "http/request_head.hpp"
#include "sys/error.hpp"

namespace kivosh::http {

class body_reader {
 public:
  // line_limit bounds what a chunked body makes us buffer (a chunk-size line, the trailers).
  body_reader(asio::ip::tcp::socket& sock, input_buffer& in, size_t line_limit);

  // A new exchange: the body that head describes follows in the input.
  void start(const request_head& head);

  task<sys::result<size_t>> read(std::span<char> out);
  bool done() const noexcept { return left_ == 0 && (!chunked_ || decoder_.done()); }
  // Set once a read failed: the framing is lost and the connection cannot carry another
  // request.
  bool broken() const noexcept { return broken_; }

  // Whether the unread rest of the body may still be dropped to keep the connection: false for
  // a known length above kMaxDiscard bytes, a broken body, or one the client was not told to
  // send. Asked when the reply's head is written, to announce the end of the connection.
  bool may_keep_alive() const noexcept;
  // Reads and drops the rest of the body, at most kMaxDiscard bytes of it (framing included)
  // and within the time given; false when it could not (the connection must then close).
  task<bool> discard(std::chrono::steady_clock::duration within);

  // The reply has begun: "100 Continue" may no longer be sent.
  void reply_started() noexcept { may_continue_ = false; }
  // Whether the client asked to be told to go on, and was not.
  bool continue_withheld() const noexcept { return expect_continue_ && !continue_sent_; }

  // Unread body bytes dropped to keep a connection; framing bytes count too.
  static constexpr std::uint64_t kMaxDiscard = 256 * 1024;

 private:
  task<size_t> receive(std::span<char> dst);
  task<bool> fill();
  task<bool> send_continue();

  asio::ip::tcp::socket& sock_;
  input_buffer& in_;
  size_t line_limit_;

  bool chunked_ = false;
  std::uint64_t left_ = 0;  // of a Content-Length body
  chunked_decoder decoder_;
  bool broken_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool may_continue_ = false;
};

}  // namespace kivosh::http
