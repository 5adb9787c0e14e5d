#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "http/date.hpp"
#include "http/uri.hpp"

namespace kivosh::http {

namespace beast = boost::beast;
using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A reply that ends within this many body bytes, unflushed, carries Content-Length.
constexpr size_t kHoldBack = 2048;
constexpr size_t kReadChunk = 64 * 1024;
// Unread request body that is still discarded to keep the connection.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;
// sendfile(2) in steps of this size: long enough to amortise the call, short enough to keep
// the socket fed while earlier data drains.
constexpr std::uint64_t kSendfileStep = 2 * 1024 * 1024;

std::string_view reason(int status) {
  auto r = beast::http::obsolete_reason(beast::http::int_to_status(unsigned(status)));
  return std::string_view(r.data(), r.size());
}

// An HTTP/1.0 client is answered in its own version.
void append_status_line(std::string& out, int status, unsigned version = 11) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num, status);
  (void)ec;
  out.append(num, end);
  out += ' ';
  out += reason(status);
  out += "\r\n";
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

bool has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view t = v.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (iequals(t, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// Characters a Host value may hold (a host name or address, a port, IPv6 brackets).
bool valid_host(std::string_view h) {
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=:@[]%").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// ---- event

event::event(const asio::any_io_executor& ex) : t_(ex) {
  t_.expires_at(asio::steady_timer::time_point::max());
}

void event::fire() {
  if (fired_) return;
  fired_ = true;
  t_.cancel();
}

task<> event::wait() {
  // The timer never expires: it completes when fire() cancels it, or when the waiter
  // itself is cancelled.
  if (!fired_) co_await t_.async_wait(kTuple);
}

// ---- request / response

std::string_view request::param(std::string_view name) const noexcept {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void request::set_param(std::string_view name, std::string value) {
  params_.emplace_back(std::string(name), std::move(value));
}

task<sys::result<size_t>> request::read_body(std::span<char> buf) {
  co_return co_await c_->read_body(buf);
}

event& request::client_gone() {
  return c_->client_gone();
}

void response::write_header(int status) {
  if (status_ != 0 || (c_ && c_->committed_)) {
    diag("http: superfluous response.WriteHeader call");
    return;
  }
  status_ = status;
}

task<bool> response::write(std::string_view data) {
  co_return co_await c_->write(data);
}
task<bool> response::flush() {
  co_return co_await c_->flush();
}
task<bool> response::send_file(int fd, std::uint64_t count) {
  co_return co_await c_->send_file(fd, count);
}
task<bool> response::write_last(std::string_view data) {
  co_return co_await c_->write_last(data);
}
bool response::failed() const noexcept {
  return c_->failed_;
}

// ---- connection

connection::connection(tcp::socket sock, const handler& h, const connection_limits& lim)
    : sock_(std::move(sock)), handler_(h), lim_(lim), header_timer_(sock_.get_executor()) {
  req_.c_ = this;
  res_.c_ = this;
}

task<> connection::run() {
  auto self = shared_from_this();
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  for (;;) {
    read_result rr = co_await read_header();
    switch (rr) {
      case read_result::ok:
        break;
      case read_result::closed:
      case read_result::timed_out:
        sock_.close(ec);
        co_return;
      case read_result::too_large:
        co_await reply_error(431);
        co_return;
      case read_result::bad:
        co_await reply_error(400);
        co_return;
      case read_result::bad_version:
        co_await reply_error(505);
        co_return;
      case read_result::not_implemented:
        co_await reply_error(501);
        co_return;
    }
    co_await serve_one();
    if (!keep_alive_) {
      co_await close_gracefully();
      co_return;
    }
  }
}

task<connection::read_result> connection::read_header() {
  parser_.emplace();
  parser_->header_limit(std::uint32_t(lim_.max_header_bytes + 4096));
  parser_->body_limit(boost::none);

  // A kept-alive connection may idle without limit; the header clock starts with the first
  // byte of the next request (or at once on a new connection, or with pipelined bytes).
  if (buf_.size() == 0 && (committed_ || failed_)) {
    auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(kReadChunk), kTuple);
    if (ec || n == 0) co_return read_result::closed;
    buf_.commit(n);
  }
  // The clock starts now; the timer itself is only armed when the header is not complete in
  // what has arrived, which spares the common case two timer updates.
  const auto header_deadline = std::chrono::steady_clock::now() + lim_.header_timeout;
  const size_t header_limit = lim_.max_header_bytes + 4096;
  size_t header_bytes = 0;
  bool armed = false;
  timed_out_ = false;
  struct stop_timer {
    asio::steady_timer& t;
    bool& armed;
    ~stop_timer() {
      if (armed) t.cancel();
    }
  } stop{header_timer_, armed};

  for (;;) {
    // Blank lines before a request line are skipped.
    for (;;) {
      auto d = static_cast<const char*>(buf_.data().data());
      size_t n = buf_.size();
      if (n >= 2 && d[0] == '\r' && d[1] == '\n')
        buf_.consume(2);
      else if (n >= 1 && d[0] == '\n')
        buf_.consume(1);
      else
        break;
    }
    if (buf_.size() > 0 && !crlf_header()) {
      // A header with bare line feeds is not complete yet: wait for its end.
    } else if (buf_.size() > 0) {
      beast::error_code pec;
      size_t used = parser_->put(buf_.data(), pec);
      buf_.consume(used);
      // The parser hands over complete fields as it goes and judges its limit on the rest
      // alone, so the whole block is counted here.
      header_bytes += used;
      if (pec == beast::http::error::header_limit || header_bytes > header_limit)
        co_return read_result::too_large;
      if (pec && pec != beast::http::error::need_more) co_return read_result::bad;
      if (parser_->is_header_done()) break;
    }
    if (!armed) {
      armed = true;
      header_timer_.expires_at(header_deadline);
      header_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec) return;
        self->timed_out_ = true;
        error_code ignored;
        self->sock_.cancel(ignored);
      });
    }
    auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(kReadChunk), kTuple);
    if (timed_out_) co_return read_result::timed_out;
    if (ec || n == 0) co_return read_result::closed;
    buf_.commit(n);
  }

  // The request as handlers see it.
  req_.method_ = std::move(parser_->method);
  req_.target_ = std::move(parser_->target);
  req_.headers_ = std::move(parser_->headers);
  req_.version_ = parser_->version;
  req_.params_.clear();
  if (req_.version_ / 10 != 1) co_return read_result::bad_version;
  auto parts = parse_target(req_.target_);
  if (!parts) co_return read_result::bad;
  if (parts->path == "*" && req_.method_ == "CONNECT") co_return read_result::bad;
  req_.path_ = std::move(parts->path);
  req_.decoded_path_ = std::move(parts->decoded_path);
  req_.query_ = std::move(parts->query);
  req_.has_query_ = parts->has_query;
  if (req_.version_ >= 11 && req_.headers_.count("Host") != 1) co_return read_result::bad;
  if (req_.version_ < 11 && req_.headers_.count("Host") > 1) co_return read_result::bad;
  if (const std::string* host = req_.headers_.get("Host"); host && !valid_host(*host))
    co_return read_result::bad;
  // A body whose length cannot be told (chunked not last) is refused outright: passing such
  // a request on would let its body be read as the next request.
  if (const std::string* te = req_.headers_.get("Transfer-Encoding")) {
    std::string_view v = *te;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    size_t comma = v.rfind(',');
    std::string_view last = v.substr(comma == std::string_view::npos ? 0 : comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    if (!iequals(last, "chunked")) co_return read_result::bad;
    if (comma != std::string_view::npos) co_return read_result::not_implemented;
  }
  co_return read_result::ok;
}

// Clients may end header lines with a bare line feed; the parser wants CR LF. Once the end of
// the header has arrived, its bare line feeds are widened in place. False while a header with
// bare line feeds is still incomplete.
bool connection::crlf_header() {
  auto d = static_cast<const char*>(buf_.data().data());
  std::string_view v(d, buf_.size());
  size_t bare = std::string_view::npos;
  for (size_t i = v.find('\n'); i != std::string_view::npos; i = v.find('\n', i + 1)) {
    if (i == 0 || v[i - 1] != '\r') {
      bare = i;
      break;
    }
    if (i + 2 < v.size() && v[i + 1] == '\r' && v[i + 2] == '\n') return true;  // CRLF CRLF
  }
  if (bare == std::string_view::npos) return true;
  size_t end = std::string_view::npos;
  for (size_t i = v.find('\n'); i != std::string_view::npos; i = v.find('\n', i + 1)) {
    if (i + 1 < v.size() && v[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 2 < v.size() && v[i + 1] == '\r' && v[i + 2] == '\n') {
      end = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) return v.size() > lim_.max_header_bytes + 4096;
  std::string fixed;
  fixed.reserve(v.size() + 64);
  for (size_t i = 0; i < end; ++i) {
    if (v[i] == '\n' && (i == 0 || v[i - 1] != '\r')) fixed += '\r';
    fixed += v[i];
  }
  fixed.append(v.substr(end));
  buf_.consume(buf_.size());
  auto out = buf_.prepare(fixed.size());
  std::memcpy(out.data(), fixed.data(), fixed.size());
  buf_.commit(fixed.size());
  return true;
}

task<> connection::serve_one() {
  // Fresh per-request state.
  res_.header_.clear();
  res_.status_ = 0;
  committed_ = chunked_ = failed_ = ended_ = false;
  declared_.reset();
  sent_ = 0;
  pending_.clear();
  gone_.reset();
  watching_ = false;
  continue_sent_ = false;
  head_ = req_.method_ == "HEAD";
  keep_alive_ = parser_->keep_alive();
  parser_->eager(true);
  // An HTTP/1.0 client's "100-continue" is ignored; any other expectation cannot be met.
  const std::string* expect = req_.headers_.get("Expect");
  if (expect && expect->empty()) expect = nullptr;
  const bool wants_continue = expect && iequals(*expect, "100-continue");
  expect_continue_ = wants_continue && req_.version_ >= 11;
  if (expect && !wants_continue) {
    keep_alive_ = false;
    res_.write_header(417);
    co_await finish();
    co_return;
  }

  bool crashed = false;
  if (req_.method_ == "OPTIONS" && req_.path_ == "*") {
    res_.header_.set("Content-Length", "0");
    res_.write_header(200);
  } else {
    try {
      co_await handler_(req_, res_);
    } catch (const std::exception& e) {
      diag(std::string("http: panic serving request: ") + e.what());
      crashed = true;
    } catch (...) {
      diag("http: panic serving request");
      crashed = true;
    }
  }
  stop_watching();
  if (crashed) {
    keep_alive_ = false;
    co_return;
  }
  co_await finish();
  if (!keep_alive_ || parser_->is_done()) co_return;

  // Discard a modest unread body so the connection can carry the next request.
  if (expect_continue_ && !continue_sent_) {
    keep_alive_ = false;
    co_return;
  }
  // On the heap, not in the coroutine frame: every request would otherwise carry it.
  std::vector<char> scratch(16384);
  std::uint64_t discarded = 0;
  for (;;) {
    auto n = co_await read_body(scratch);
    if (!n) {
      keep_alive_ = false;
      co_return;
    }
    if (*n == 0) co_return;
    discarded += *n;
    if (discarded > kMaxDiscard) {
      keep_alive_ = false;
      co_return;
    }
  }
}

task<> connection::reply_error(int status) {
  std::string body;
  body += std::to_string(status);
  body += ' ';
  body += reason(status);
  std::string out;
  append_status_line(out, status);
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
  // the reply before the client has read it: end our side, then drain briefly.
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    timed_out_ = false;
    header_timer_.expires_after(std::chrono::milliseconds(500));
    header_timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (e) return;
      self->timed_out_ = true;
      error_code ignored;
      self->sock_.cancel(ignored);
    });
    std::vector<char> scratch(16384);
    size_t total = 0;
    while (total < (1u << 20)) {
      auto [rec, n] = co_await sock_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec || n == 0) break;
      total += n;
    }
    header_timer_.cancel();
  }
  sock_.close(ec);
}

// ---- request body

task<bool> connection::send_continue() {
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), kTuple);
  if (ec) {
    mark_failed();
    co_return false;
  }
  co_return true;
}

task<sys::result<size_t>> connection::read_body(std::span<char> out) {
  std::string& body = parser_->body;
  while (body.empty()) {
    if (parser_->is_done()) co_return 0;
    if (expect_continue_ && !continue_sent_ && !committed_) {
      if (!co_await send_continue()) co_return sys::fail("connection closed");
    }
    if (buf_.size() > 0 && !crlf_header()) {
      // A header with bare line feeds is not complete yet: wait for its end.
    } else if (buf_.size() > 0) {
      beast::error_code pec;
      size_t used = parser_->put(buf_.data(), pec);
      buf_.consume(used);
      if (pec && pec != beast::http::error::need_more) {
        keep_alive_ = false;
        co_return sys::fail("malformed chunked encoding");
      }
      if (!body.empty() || parser_->is_done()) continue;
      if (used > 0 && !pec) continue;
    }
    auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(kReadChunk), kTuple);
    if (ec || n == 0) {
      keep_alive_ = false;
      co_return sys::fail("unexpected EOF");
    }
    buf_.commit(n);
  }
  size_t n = std::min(out.size(), body.size());
  std::memcpy(out.data(), body.data(), n);
  body.erase(0, n);
  co_return n;
}

// ---- client loss

event& connection::client_gone() {
  if (!gone_) gone_.emplace(sock_.get_executor());
  // Watching reads the socket, so it can only start once the body is consumed; buffered
  // bytes beyond it are a pipelined request, not a departure.
  if (!watching_ && !gone_->fired() && parser_->is_done() && buf_.size() == 0) {
    watching_ = true;
    asio::co_spawn(sock_.get_executor(), watch_client(shared_from_this()), asio::detached);
  }
  return *gone_;
}

task<> connection::watch_client(std::shared_ptr<connection> self) {
  (void)self;  // keeps the connection alive while watching
  for (;;) {
    auto [ec] = co_await sock_.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(watch_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::operation_aborted || !watching_) co_return;
    if (!ec) {
      char c;
      ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) co_return;  // a pipelined request: the client is still there
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    }
    if (gone_) gone_->fire();
    co_return;
  }
}

void connection::stop_watching() {
  if (watching_) {
    watching_ = false;
    watch_cancel_.emit(asio::cancellation_type::all);
  }
}

void connection::mark_failed() {
  failed_ = true;
  keep_alive_ = false;
  if (!gone_) gone_.emplace(sock_.get_executor());
  gone_->fire();
}

// ---- reply

void connection::commit(bool final, std::string& head) {
  committed_ = true;
  int status = res_.status_ ? res_.status_ : 200;
  res_.status_ = status;
  bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);
  fields& h = res_.header_;

  if (const std::string* cl = h.get("Content-Length")) {
    declared_ = parse_u64(*cl);
    if (!declared_) h.erase("Content-Length");
  }
  if (has_token(h.get("Connection"), "close")) keep_alive_ = false;
  // An unread body we could not discard cheaply means the connection ends with this reply.
  if (!parser_->is_done()) {
    if (expect_continue_ && !continue_sent_) keep_alive_ = false;
    auto remaining = parser_->content_length_remaining();
    if (remaining && *remaining + parser_->body.size() > kMaxDiscard) keep_alive_ = false;
  }

  head.reserve(256 + h.all().size() * 48);
  append_status_line(head, status, req_.version_);
  for (const auto& f : h.all())
    if (!iequals(f.name, "Connection")) append_header(head, f.name, f.value);
  if (!h.has("Date")) append_header(head, "Date", http_date());
  if (!declared_ && body_allowed) {
    if (final && (!head_ || !pending_.empty())) {
      declared_ = pending_.size();
      append_header(head, "Content-Length", std::to_string(pending_.size()));
    } else if (head_) {
      // The length of a long reply to HEAD is unknown: neither length nor chunking.
    } else if (req_.version_ >= 11) {
      chunked_ = true;
      append_header(head, "Transfer-Encoding", "chunked");
    } else {
      keep_alive_ = false;  // HTTP/1.0 without a length: the end of the connection ends it
    }
  }
  if (!keep_alive_) {
    if (req_.version_ >= 11) append_header(head, "Connection", "close");
  } else if (req_.version_ < 11) {
    append_header(head, "Connection", "keep-alive");
  }
  head += "\r\n";
}

task<bool> connection::send(std::string_view head, std::string_view body, bool /*unused*/) {
  std::array<asio::const_buffer, 4> bufs;
  size_t nb = 0;
  char chunk_head[24];
  if (!head.empty()) bufs[nb++] = asio::buffer(head);
  if (head_) {
    sent_ += body.size();
    body = {};
  } else if (declared_) {
    std::uint64_t room = *declared_ > sent_ ? *declared_ - sent_ : 0;
    if (body.size() > room) body = body.substr(0, room);
  }
  if (!body.empty()) {
    if (chunked_) {
      auto [end, ec] = std::to_chars(chunk_head, chunk_head + 20, body.size(), 16);
      (void)ec;
      *end++ = '\r';
      *end++ = '\n';
      bufs[nb++] = asio::buffer(chunk_head, size_t(end - chunk_head));
      bufs[nb++] = asio::buffer(body);
      bufs[nb++] = asio::buffer("\r\n", 2);
    } else {
      bufs[nb++] = asio::buffer(body);
    }
    if (!head_) sent_ += body.size();
  }
  if (nb == 0) co_return true;
  co_return co_await write_all(std::span<asio::const_buffer>(bufs.data(), nb));
}

// Writes every byte straight away while the socket takes them, and waits for room only when
// it is full. An asio write that completes at once still costs a round through the event
// loop (and a look at the reactor), which shows on small replies and on every event of a
// stream.
task<bool> connection::write_all(std::span<asio::const_buffer> bufs) {
  std::array<iovec, 8> iov;
  size_t first = 0;
  while (first < bufs.size()) {
    size_t count = 0;
    for (size_t i = first; i < bufs.size() && count < iov.size(); ++i)
      iov[count++] = iovec{const_cast<void*>(bufs[i].data()), bufs[i].size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        mark_failed();
        co_return false;
      }
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) {
        mark_failed();
        co_return false;
      }
      continue;
    }
    for (size_t left = size_t(n); first < bufs.size();) {
      if (bufs[first].size() > left) {
        bufs[first] += left;
        break;
      }
      left -= bufs[first].size();
      ++first;
    }
  }
  co_return true;
}

task<bool> connection::write(std::string_view data) {
  if (failed_ || ended_) co_return false;
  if (!committed_) {
    if (pending_.size() + data.size() <= kHoldBack) {
      pending_.append(data);
      co_return true;
    }
    std::string head;
    commit(false, head);
    if (!pending_.empty()) {
      pending_.append(data);
      bool ok = co_await send(head, pending_, true);
      pending_.clear();
      co_return ok;
    }
    co_return co_await send(head, data, true);
  }
  co_return co_await send({}, data, true);
}

task<bool> connection::flush() {
  if (failed_) co_return false;
  if (committed_) co_return true;
  std::string head;
  commit(false, head);
  bool ok = co_await send(head, pending_, true);
  pending_.clear();
  co_return ok;
}

task<bool> connection::send_file(int fd, std::uint64_t count) {
  if (failed_) co_return false;
  if (!committed_ || !pending_.empty()) {
    if (!co_await flush()) co_return false;
  }
  if (head_ || count == 0) co_return true;
  if (chunked_) {
    // Without a declared length the body needs chunk framing: copy through user space.
    std::vector<char> b(std::min<std::uint64_t>(count, 256 * 1024));
    while (count > 0) {
      ssize_t r = ::read(fd, b.data(), std::min<std::uint64_t>(count, b.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) co_return false;
      if (!co_await send({}, std::string_view(b.data(), size_t(r)), true)) co_return false;
      count -= std::uint64_t(r);
    }
    co_return true;
  }
  std::uint64_t left = count;
  if (declared_) left = std::min(left, *declared_ > sent_ ? *declared_ - sent_ : 0);
  error_code ec;
  sock_.native_non_blocking(true, ec);
  // Corked, the kernel sends full segments of file data rather than a short one at the end of
  // every call; uncorking at the end pushes out the tail.
  int on = 1, off = 0;
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  struct uncork {
    int s;
    int* off;
    ~uncork() { ::setsockopt(s, IPPROTO_TCP, TCP_CORK, off, sizeof *off); }
  } uncork_at_end{sock_.native_handle(), &off};
  while (left > 0) {
    ssize_t n = ::sendfile(sock_.native_handle(), fd, nullptr,
                           size_t(std::min<std::uint64_t>(left, kSendfileStep)));
    if (n > 0) {
      sent_ += std::uint64_t(n);
      left -= std::uint64_t(n);
      continue;
    }
    if (n == 0) co_return false;  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (!wec) continue;
    }
    mark_failed();
    co_return false;
  }
  co_return true;
}

task<bool> connection::write_last(std::string_view data) {
  if (failed_) co_return false;
  if (!committed_ || !pending_.empty()) {
    // Flushed output is committed like any flush: status line and headers, then chunks.
    std::string head;
    if (!committed_) commit(false, head);
    if (!pending_.empty()) {
      pending_.append(data);
      std::string body = std::move(pending_);
      pending_.clear();
      co_return co_await write_last_committed(head, body);
    }
    co_return co_await write_last_committed(head, data);
  }
  co_return co_await write_last_committed({}, data);
}

task<bool> connection::write_last_committed(std::string_view head, std::string_view data) {
  if (!chunked_ || head_ || data.empty()) {
    co_return co_await send(head, data, true);
  }
  char chunk_head[24];
  auto [end, ec] = std::to_chars(chunk_head, chunk_head + 20, data.size(), 16);
  (void)ec;
  *end++ = '\r';
  *end++ = '\n';
  static constexpr std::string_view kTail = "\r\n0\r\n\r\n";
  std::array<asio::const_buffer, 4> bufs{asio::buffer(head),
                                         asio::buffer(chunk_head, size_t(end - chunk_head)),
                                         asio::buffer(data), asio::buffer(kTail)};
  sent_ += data.size();
  if (!co_await write_all(bufs)) co_return false;
  ended_ = true;
  co_return true;
}

task<> connection::finish() {
  if (failed_) {
    keep_alive_ = false;
    co_return;
  }
  if (!committed_) {
    std::string head;
    commit(true, head);
    co_await send(head, pending_, true);
    pending_.clear();
  } else if (chunked_ && !ended_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    std::array<asio::const_buffer, 1> last{asio::buffer(kLast)};
    co_await write_all(last);
  }
  // A body shorter than its declared length cannot be followed by another reply.
  if (declared_ && !head_ && sent_ < *declared_) keep_alive_ = false;
}

}  // namespace kivosh::http
