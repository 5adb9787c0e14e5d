#include "http/body_reader.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "sys/fd.hpp"

namespace kivosh::http {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read while a body arrives.
constexpr size_t kReadChunk = 16 * 1024;
}  // namespace

body_reader::body_reader(tcp::socket& sock, input_buffer& in, size_t line_limit)
    : sock_(sock), in_(in), line_limit_(line_limit), decoder_(line_limit) {}

void body_reader::start(const request_head& head, std::weak_ptr<void> owner) {
  chunked_ = head.body == body_framing::chunked;
  left_ = head.body == body_framing::length ? head.length : 0;
  decoder_ = chunked_decoder(line_limit_);
  broken_ = false;
  // An HTTP/1.0 client's "100-continue" is ignored.
  auto expect = head.headers.get("Expect");
  expect_continue_ = head.version >= 11 && expect && iequals(*expect, "100-continue");
  continue_sent_ = false;
  may_continue_ = true;
  gone_.reset();
  watching_ = false;
  owner_ = std::move(owner);
}

void body_reader::finish() {
  if (watching_) {
    watching_ = false;
    watch_cancel_.emit(asio::cancellation_type::all);
  }
}

// Reads what has arrived (at least one byte) into dst, waiting for it if need be; 0 when the
// client has closed or the connection failed.
task<size_t> body_reader::receive(std::span<char> dst) {
  if (continue_withheld() && may_continue_ && !co_await send_continue()) co_return 0;
  for (;;) {
    const ssize_t n = ::recv(sock_.native_handle(), dst.data(), dst.size(), MSG_DONTWAIT);
    if (n >= 0) co_return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return 0;
  }
}

task<bool> body_reader::fill() {
  const size_t n = co_await receive(in_.prepare(kReadChunk));
  in_.commit(n);
  co_return n > 0;
}

task<bool> body_reader::send_continue() {
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), kTuple);
  if (ec) client_left();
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
    auto r =
        co_await (sock_.async_wait(tcp::socket::wait_read, kTuple) || limit.async_wait(kTuple));
    if (r.index() == 1) co_return false;  // the client took too long
    auto room = in_.prepare(kReadChunk);
    const ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      co_return false;
    if (n > 0) in_.commit(size_t(n));
  }
}

// ---- client loss

event& body_reader::client_gone() {
  if (!gone_) gone_.emplace(sock_.get_executor());
  // Watching reads the socket, so it can only start once the body is consumed.
  if (!watching_ && !gone_->fired() && done()) {
    if (auto keep = owner_.lock()) {
      watching_ = true;
      asio::co_spawn(sock_.get_executor(), watch(std::move(keep), ++watch_round_), asio::detached);
    }
  }
  return *gone_;
}

void body_reader::client_left() {
  if (!gone_) gone_.emplace(sock_.get_executor());
  gone_->fire();
}

task<> body_reader::watch(std::shared_ptr<void> keep, std::uint64_t round) {
  (void)keep;  // the connection lives while it is watched
  // A later exchange may be watched by then: this watch's news is for its own exchange only.
  auto current = [&] { return watching_ && watch_round_ == round; };
  if (in_.empty()) {
    // A peek of one byte: the end of the stream or an error means the client has gone. The
    // usual case, and the cheapest watch.
    char c;
    auto [ec, n] =
        co_await sock_.async_receive(asio::buffer(&c, 1), tcp::socket::message_peek,
                                     asio::bind_cancellation_slot(watch_cancel_.slot(), kTuple));
    if (ec == asio::error::operation_aborted || !current()) co_return;
    if (ec || n == 0) {
      gone_->fire();
      co_return;
    }
  }
  // Bytes of a next request are waiting (they stay where they are, for that request): the
  // socket reads as ready from now on whether or not the client is there, and is no sign of
  // life. Its end and its reset are watched for on their own, through an epoll instance that
  // reports the peer's hang-up and nothing else.
  sys::fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) co_return;  // no descriptor to spare: the client is not watched
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, sock_.native_handle(), &ev) != 0) co_return;
  asio::posix::stream_descriptor hangup(sock_.get_executor(), ep.release());
  auto [ec] = co_await hangup.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::bind_cancellation_slot(watch_cancel_.slot(), kTuple));
  if (ec == asio::error::operation_aborted || !current()) co_return;
  if (!ec) gone_->fire();
}

}  // namespace kivosh::http
