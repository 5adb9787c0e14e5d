#include "http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <vector>

#include "http/date.hpp"
#include "http/request_head.hpp"
#include "http/socket_read.hpp"

namespace kivosh::http {

using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Room for the request line beyond the header limit.
constexpr size_t kHeadSlack = 4096;
// Closing a connection whose client may still be sending: what is read and dropped first, so
// that a client that writes its whole body before it reads sees the reply rather than a reset.
// As much as the largest body the service reads (the exec request's limit), with its framing.
constexpr size_t kMaxDrain = 4 * 1024 * 1024 + 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);

// Cancels the socket's operations when the timer it watches expires.
void cancel_on_expiry(asio::steady_timer& t, std::weak_ptr<connection> c, tcp::socket& s,
                      bool& expired) {
  expired = false;
  t.async_wait([c = std::move(c), &s, &expired](const error_code& ec) {
    auto alive = c.lock();
    if (ec || !alive) return;
    expired = true;
    error_code ignored;
    s.cancel(ignored);
  });
}

}  // namespace

connection::connection(tcp::socket sock, const handler& h, const connection_limits& lim)
    : sock_(std::move(sock)),
      handler_(h),
      lim_(lim),
      timer_(sock_.get_executor()),
      body_(sock_, in_, lim.max_header_bytes + kHeadSlack),
      watch_(sock_, in_),
      reply_(sock_, body_, watch_) {
  req_.body_ = &body_;
  req_.watch_ = &watch_;
  res_.w_ = &reply_;
}

task<> connection::run() {
  auto self = shared_from_this();
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  for (;;) {
    const head_read head = co_await read_head();
    switch (head.result) {
      case head_result::ok:
        break;
      case head_result::closed:
      case head_result::timed_out:
        sock_.close(ec);
        co_return;
      case head_result::refused:
        co_await reply_error(head.why);
        co_return;
    }
    co_await serve_one();
    const bool again = reply_.keep_alive() && !body_.broken();
    end_exchange();
    if (!again) {
      co_await close_gracefully();
      co_return;
    }
    idle_ = true;
  }
}

// What one read brings into the input, waiting for it; false when the client has gone, the
// read failed or the header clock ran out.
task<bool> connection::receive() {
  const auto room = in_.prepare(kReadChunk);
  const size_t n = co_await receive_some(&sock_, room.data(), room.size());
  in_.commit(n);
  co_return n > 0;
}

task<connection::head_read> connection::read_head() {
  // A kept-alive connection may idle without limit, and holds no buffer while it does; the
  // header clock starts with the first byte of the next request (at once on a new
  // connection, or with pipelined bytes).
  if (idle_ && in_.empty()) {
    in_.release();
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec || !co_await receive()) co_return head_read{head_result::closed};
  }
  idle_ = false;
  timed_out_ = false;
  bool armed = false;
  struct stop_timer {
    asio::steady_timer& t;
    bool& armed;
    ~stop_timer() {
      if (armed) t.cancel();
    }
  } stop{timer_, armed};
  const auto deadline = std::chrono::steady_clock::now() + lim_.header_timeout;

  head_scanner scanner(lim_.max_header_bytes + kHeadSlack);
  bool started = false;
  for (;;) {
    if (!started) {
      // Blank lines before a request line are skipped.
      std::string_view d = in_.data();
      size_t skip = 0;
      while (skip < d.size()) {
        if (d[skip] == '\n') {
          ++skip;
        } else if (d[skip] == '\r' && skip + 1 < d.size() && d[skip + 1] == '\n') {
          skip += 2;
        } else {
          break;
        }
      }
      in_.consume(skip);
      // A lone CR at the end may yet be the start of a blank line.
      started = !in_.empty() && in_.data() != "\r";
    }
    if (started) {
      const auto st = scanner.scan(in_.data());
      if (st == head_scanner::state::done) break;
      if (st == head_scanner::state::too_large || st == head_scanner::state::bad) {
        const refusal why =
            st == head_scanner::state::bad ? refusal::bad_request : refusal::header_too_large;
        co_return head_read{head_result::refused, why};
      }
    }
    // The timer is armed only when the head is not complete in what has arrived, which spares
    // the common case two timer updates.
    if (!armed) {
      armed = true;
      timer_.expires_at(deadline);
      cancel_on_expiry(timer_, weak_from_this(), sock_, timed_out_);
    }
    if (!co_await receive())
      co_return head_read{timed_out_ ? head_result::timed_out : head_result::closed};
  }

  const auto parsed =
      parse_head(in_.data().substr(0, scanner.length()), scanner.bare_lf(), req_.head_);
  in_.consume(scanner.length());
  if (!parsed) co_return head_read{head_result::refused, parsed.error()};
  co_return head_read{head_result::ok};
}

task<> connection::serve_one() {
  const request_head& h = req_.head_;
  body_.start(h);
  watch_.start(weak_from_this());
  reply_.start(h.version, h.method == "HEAD", h.keep_alive, weak_from_this());

  // Only "100-continue" can be met, and only HTTP/1.1 clients get it.
  if (auto expect = h.headers.get("Expect");
      expect && !expect->empty() && !iequals(*expect, "100-continue")) {
    reply_.close_after();
    reply_.write_header(417);
    co_await reply_.finish();
    co_return;
  }

  if (h.method == "OPTIONS" && h.path == "*") {
    reply_.header().set("Content-Length", "0");
    reply_.write_header(200);
  } else {
    bool crashed = false;
    try {
      co_await handler_(req_, res_);
    } catch (const std::exception& e) {
      diag(std::string("http: panic serving request: ") + e.what());
      crashed = true;
    } catch (...) {
      diag("http: panic serving request");
      crashed = true;
    }
    watch_.finish();
    if (crashed) {
      reply_.close_after();
      co_return;
    }
  }
  co_await reply_.finish();
  // Drop a modest unread body so that the connection can carry the next request.
  if (reply_.keep_alive() && !co_await body_.discard(lim_.header_timeout)) reply_.close_after();
}

// Gives back what the exchange held: an idle connection keeps nothing of its last request.
void connection::end_exchange() {
  watch_.finish();
  // Swapped out, not assigned: assigning an empty string keeps the storage.
  request_head gone;
  std::swap(req_.head_, gone);
  decltype(req_.params_)().swap(req_.params_);
  reply_.header().release();
}

task<> connection::reply_error(refusal why) {
  const int status = static_cast<int>(why);
  std::string body = std::to_string(status);
  body += ' ';
  body += reason(status);
  std::string out;
  append_status_line(out, status, 11);
  append_header(out, "Content-Type", "text/plain; charset=utf-8");
  append_header(out, "Connection", "close");
  append_header(out, "Date", http_date());
  append_header(out, "Content-Length", std::to_string(body.size()));
  out += "\r\n";
  out += body;
  co_await asio::async_write(sock_, asio::buffer(out), kTuple);
  co_await close_gracefully();
}

task<> connection::close_gracefully() {
  // Closing with unread input would make the kernel answer with a reset, which can destroy
  // the reply before the client has read it: end our side, then read and drop what the
  // client still sends, within bounds.
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    timer_.expires_after(kDrainTime);
    cancel_on_expiry(timer_, weak_from_this(), sock_, timed_out_);
    size_t total = in_.size();
    in_.consume(in_.size());
    in_.release();
    std::vector<char> scratch(16384);
    while (total < kMaxDrain) {
      auto [rec, n] = co_await sock_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec || n == 0) break;
      total += n;
    }
    timer_.cancel();
  }
  sock_.close(ec);
}

}  // namespace kivosh::http
