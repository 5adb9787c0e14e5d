#include "http/body_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "http/socket_read.hpp"

namespace kivosh::http {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

body_reader::body_reader(tcp::socket& sock, input_buffer& in, size_t line_limit)
    : sock_(sock), in_(in), line_limit_(line_limit), decoder_(line_limit) {}

void body_reader::start(const request_head& head) {
  chunked_ = head.body == body_framing::chunked;
  left_ = head.body == body_framing::length ? head.length : 0;
  decoder_ = chunked_decoder(line_limit_);
  broken_ = false;
  // An HTTP/1.0 client's "100-continue" is ignored.
  auto expect = head.headers.get("Expect");
  expect_continue_ = head.version >= 11 && expect && iequals(*expect, "100-continue");
  continue_sent_ = false;
  may_continue_ = true;
}

// Reads what has arrived (at least one byte) into dst, waiting for it if need be; 0 when the
// client has closed or the connection failed.
task<size_t> body_reader::receive(std::span<char> dst) {
  if (continue_withheld() && may_continue_ && !co_await send_continue()) co_return 0;
  // Not "co_return co_await": g++ 12 resumes this frame corrupted when the read had to wait.
  const size_t n = co_await receive_some(&sock_, dst.data(), dst.size());
  co_return n;
}

task<bool> body_reader::fill() {
  const size_t n = co_await receive(in_.prepare(kReadChunk));
  in_.commit(n);
  co_return n > 0;
}

task<bool> body_reader::send_continue() {
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // A client that cannot take it has gone: the body's read fails.
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), kTuple);
  co_return !ec;
}

task<sys::result<size_t>> body_reader::read(std::span<char> out) {
  if (broken_) co_return sys::fail("connection broken");
  if (out.empty() || done()) co_return 0;
  if (!chunked_) {
    const size_t want = size_t(std::min<std::uint64_t>(left_, out.size()));
    size_t n = 0;
    if (in_.empty()) {
      // Straight into the caller's buffer: a large body is copied once, not twice.
      n = co_await receive(out.first(want));
      if (n == 0) {
        broken_ = true;
        co_return sys::fail("unexpected EOF", sys::error_kind::unexpected_eof);
      }
    } else {
      n = std::min(want, in_.size());
      std::memcpy(out.data(), in_.data().data(), n);
      in_.consume(n);
    }
    left_ -= n;
    co_return n;
  }
  for (;;) {
    size_t used = 0;
    std::string_view data;
    const auto s = decoder_.next(in_.data(), out.size(), used, data);
    if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
    in_.consume(used);
    switch (s) {
      case chunked_decoder::status::data:
        co_return data.size();
      case chunked_decoder::status::done:
        co_return 0;
      case chunked_decoder::status::bad:
        broken_ = true;
        co_return sys::fail("malformed chunked encoding");
      case chunked_decoder::status::too_large:
        broken_ = true;
        co_return sys::fail("chunked encoding: line too long");
      case chunked_decoder::status::more:
        break;
    }
    if (!co_await fill()) {
      broken_ = true;
      co_return sys::fail("unexpected EOF", sys::error_kind::unexpected_eof);
    }
  }
}

bool body_reader::may_keep_alive() const noexcept {
  if (broken_ || continue_withheld()) return false;
  // A chunked body's length is unknown until it has been read: discard() decides.
  return chunked_ || left_ <= kMaxDiscard;
}

task<bool> body_reader::discard(std::chrono::steady_clock::duration within) {
  if (done()) co_return true;
  if (!may_keep_alive()) co_return false;
  asio::steady_timer limit(sock_.get_executor(), within);
  // Every byte counts, the chunks' framing included; the decision depends on the bytes alone,
  // never on how they were split into reads.
  std::uint64_t taken = 0;
  for (;;) {
    if (!in_.empty()) {
      size_t used = in_.size();
      if (chunked_) {
        std::string_view data;
        const auto s = decoder_.next(in_.data(), SIZE_MAX, used, data);
        if (s == chunked_decoder::status::bad || s == chunked_decoder::status::too_large) {
          broken_ = true;
          co_return false;
        }
      } else {
        used = size_t(std::min<std::uint64_t>(left_, used));
        left_ -= used;
      }
      in_.consume(used);
      taken += used;
      if (done()) co_return true;
      if (taken + in_.size() > kMaxDiscard) co_return false;
      if (used > 0 && !in_.empty()) continue;
    }
    const auto room = in_.prepare(kReadChunk);
    auto r = co_await (receive_some(&sock_, room.data(), room.size()) || limit.async_wait(kTuple));
    if (r.index() == 1) co_return false;  // the client took too long
    const size_t n = std::get<0>(r);
    if (n == 0) co_return false;
    in_.commit(n);
  }
}

}  // namespace kivosh::http
