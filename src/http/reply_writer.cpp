#include "http/reply_writer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

#include "http/date.hpp"
#include "http/socket_read.hpp"

namespace kivosh::http {

using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A reply that ends within this many body bytes, unflushed, carries Content-Length.
constexpr size_t kHoldBack = 2048;
// sendfile(2) in steps of this size: long enough to amortise the call, short enough to keep
// the socket fed while earlier data drains.
constexpr std::uint64_t kSendfileStep = 2 * 1024 * 1024;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (iequals(trim_ows(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "size in hex CR LF", the head of one chunk; returns its length.
size_t chunk_head(char (&out)[24], size_t size) {
  auto [end, ec] = std::to_chars(out, out + 20, size, 16);
  (void)ec;
  *end++ = '\r';
  *end++ = '\n';
  return size_t(end - out);
}

}  // namespace

std::string_view reason(int status) {
  auto r = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  return std::string_view(r.data(), r.size());
}

void append_status_line(std::string& out, int status, unsigned version) {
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

reply_writer::reply_writer(tcp::socket& sock, body_reader& body, client_watch& watch)
    : sock_(sock), body_(body), watch_(watch), stall_timer_(sock.get_executor()) {}

void reply_writer::start(unsigned version, bool head_only, bool keep_alive,
                         std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  version_ = version;
  head_only_ = head_only;
  keep_alive_ = keep_alive;
  header_.clear();
  status_ = 0;
  committed_ = chunked_ = failed_ = ended_ = false;
  declared_.reset();
  sent_ = 0;
  pending_.clear();
  stall_limit_.reset();
  write_waiting_ = stalled_ = false;
}

void reply_writer::write_header(int status) {
  if (status_ != 0 || committed_) {
    diag("http: superfluous response.WriteHeader call");
    return;
  }
  status_ = status;
}

// The status line and headers, and the framing they announce.
std::string reply_writer::commit(bool final) {
  committed_ = true;
  body_.reply_started();
  if (status_ == 0) status_ = 200;
  const bool body_allowed = !(status_ / 100 == 1 || status_ == 204 || status_ == 304);

  if (auto cl = header_.get("Content-Length")) {
    declared_ = parse_u64(*cl);
    if (!declared_) header_.erase("Content-Length");
  }
  // A status without a body promises none, whatever the handler writes: a byte sent after its
  // head would be read as the start of the next reply.
  if (!body_allowed) declared_ = 0;
  if (has_token(header_.get("Connection"), "close")) keep_alive_ = false;
  // An unread body we cannot drop cheaply means the connection ends with this reply.
  if (!body_.done() && !body_.may_keep_alive()) keep_alive_ = false;

  std::string head;
  head.reserve(256);
  append_status_line(head, status_, version_);
  for (const auto& f : header_)
    if (!iequals(f.name, "Connection")) append_header(head, f.name, f.value);
  if (!header_.has("Date")) append_header(head, "Date", http_date());
  if (!declared_ && body_allowed) {
    if (final && (!head_only_ || !pending_.empty())) {
      declared_ = pending_.size();
      char num[24];
      auto [end, ec] = std::to_chars(num, num + sizeof num, pending_.size());
      (void)ec;
      append_header(head, "Content-Length", std::string_view(num, size_t(end - num)));
    } else if (head_only_) {
      // The length of a long reply to HEAD is unknown: neither length nor chunking.
    } else if (version_ >= 11) {
      chunked_ = true;
      append_header(head, "Transfer-Encoding", "chunked");
    } else {
      keep_alive_ = false;  // HTTP/1.0 without a length: the end of the connection ends it
    }
  }
  if (!keep_alive_) {
    if (version_ >= 11) append_header(head, "Connection", "close");
  } else if (version_ < 11) {
    append_header(head, "Connection", "keep-alive");
  }
  head += "\r\n";
  return head;
}

// The head (if any) and body bytes, framed, in one gathered write. The body is cut at a
// declared length, and dropped for HEAD.
task<bool> reply_writer::send(std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 4> bufs;
  size_t nb = 0;
  char chunk[24];
  if (!head.empty()) bufs[nb++] = asio::buffer(head);
  if (head_only_) {
    sent_ += body.size();
    body = {};
  } else if (declared_) {
    const std::uint64_t room = *declared_ > sent_ ? *declared_ - sent_ : 0;
    if (body.size() > room) body = body.substr(0, room);
  }
  if (!body.empty()) {
    if (chunked_) {
      bufs[nb++] = asio::buffer(chunk, chunk_head(chunk, body.size()));
      bufs[nb++] = asio::buffer(body);
      bufs[nb++] = asio::buffer("\r\n", 2);
    } else {
      bufs[nb++] = asio::buffer(body);
    }
    sent_ += body.size();
  }
  if (nb == 0) co_return true;
  co_return co_await write_all(std::span<asio::const_buffer>(bufs.data(), nb));
}

// Writes every byte straight away while the socket takes them, and waits for room only when
// it is full. An asio write that completes at once still costs a round through the event
// loop (and a look at the reactor), which shows on small replies and on every event of a
// stream.
task<bool> reply_writer::write_all(std::span<asio::const_buffer> bufs) {
  std::array<iovec, 8> iov;
  size_t first = 0;
  while (first < bufs.size()) {
    size_t count = 0;
    for (size_t i = first; i < bufs.size() && count < iov.size(); ++i)
      iov[count++] = iovec{const_cast<void*>(bufs[i].data()), bufs[i].size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        mark_failed();
        co_return false;
      }
      if (!co_await wait_writable()) co_return false;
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

// Waits until the socket takes bytes again. With a stall limit set, a client that takes
// nothing for that long is gone.
task<bool> reply_writer::wait_writable() {
  write_waiting_ = true;
  if (stall_limit_) arm_stall_timer();
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
  write_waiting_ = false;
  if (stall_limit_) stall_timer_.cancel();
  if (ec || stalled_) {
    mark_failed();
    co_return false;
  }
  co_return true;
}

void reply_writer::arm_stall_timer() {
  stall_timer_.expires_after(*stall_limit_);
  stall_timer_.async_wait([this, owner = owner_](const error_code& ec) {
    auto alive = owner.lock();
    if (ec || !alive || !write_waiting_) return;
    stalled_ = true;
    error_code ignored;
    sock_.cancel(ignored);
  });
}

void reply_writer::limit_stalls(std::chrono::steady_clock::duration limit) {
  stall_limit_ = limit;
  if (write_waiting_) arm_stall_timer();
}

void reply_writer::mark_failed() {
  failed_ = true;
  keep_alive_ = false;
  watch_.left();
}

bool reply_writer::retract() {
  if (committed_) return false;
  pending_.clear();
  header_.clear();
  status_ = 0;
  return true;
}

void reply_writer::abort() noexcept {
  failed_ = true;
  keep_alive_ = false;
}

task<bool> reply_writer::write(std::string_view data) {
  if (failed_ || ended_) co_return false;
  if (!committed_) {
    if (pending_.size() + data.size() <= kHoldBack) {
      pending_.append(data);
      co_return true;
    }
    std::string head = commit(false);
    if (!pending_.empty()) {
      pending_.append(data);
      const bool ok = co_await send(head, pending_);
      pending_.clear();
      co_return ok;
    }
    co_return co_await send(head, data);
  }
  co_return co_await send({}, data);
}

task<bool> reply_writer::flush() {
  if (failed_) co_return false;
  if (committed_) co_return true;
  std::string head = commit(false);
  const bool ok = co_await send(head, pending_);
  pending_.clear();
  co_return ok;
}

task<bool> reply_writer::send_file(int fd, std::uint64_t count) {
  if (failed_) co_return false;
  if (!committed_ || !pending_.empty()) {
    if (!co_await flush()) co_return false;
  }
  if (head_only_ || count == 0) co_return true;
  if (chunked_) {
    // Without a declared length the body needs chunk framing: copy through user space.
    std::vector<char> b(std::min<std::uint64_t>(count, 256 * 1024));
    while (count > 0) {
      const ssize_t r = ::read(fd, b.data(), std::min<std::uint64_t>(count, b.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // The file gave out before the count promised: without a terminating chunk the client
        // sees the body cut short, not a complete one shorter than meant.
        abort();
        co_return false;
      }
      if (!co_await send({}, std::string_view(b.data(), size_t(r)))) co_return false;
      count -= std::uint64_t(r);
    }
    co_return true;
  }
  std::uint64_t left = count;
  if (declared_) left = std::min(left, *declared_ > sent_ ? *declared_ - sent_ : 0);
  // Corked, the kernel sends full segments of file data rather than a short one at the end of
  // every call; uncorking at the end pushes out the tail.
  const int s = sock_.native_handle();
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  struct uncork {
    int s;
    ~uncork() {
      int off = 0;
      ::setsockopt(s, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
  } uncork_at_end{s};
  error_code ec;
  sock_.native_non_blocking(true, ec);
  while (left > 0) {
    const ssize_t n = ::sendfile(s, fd, nullptr, size_t(std::min(left, kSendfileStep)));
    if (n > 0) {
      sent_ += std::uint64_t(n);
      left -= std::uint64_t(n);
      continue;
    }
    if (n == 0) co_return false;  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await wait_writable()) co_return false;
      continue;
    }
    mark_failed();
    co_return false;
  }
  co_return true;
}

task<bool> reply_writer::write_last(std::string_view data) {
  if (failed_) co_return false;
  if (!committed_ || !pending_.empty()) {
    // Flushed output is committed like any flush: status line and headers, then chunks.
    std::string head;
    if (!committed_) head = commit(false);
    if (!pending_.empty()) {
      pending_.append(data);
      std::string body = std::move(pending_);
      pending_.clear();
      co_return co_await send_last(head, body);
    }
    co_return co_await send_last(head, data);
  }
  co_return co_await send_last({}, data);
}

task<bool> reply_writer::send_last(std::string_view head, std::string_view data) {
  if (!chunked_ || head_only_ || data.empty()) co_return co_await send(head, data);
  char chunk[24];
  static constexpr std::string_view kTail = "\r\n0\r\n\r\n";
  std::array<asio::const_buffer, 4> bufs{asio::buffer(head),
                                         asio::buffer(chunk, chunk_head(chunk, data.size())),
                                         asio::buffer(data), asio::buffer(kTail)};
  sent_ += data.size();
  if (!co_await write_all(bufs)) co_return false;
  ended_ = true;
  co_return true;
}

task<> reply_writer::finish() {
  if (failed_) {
    keep_alive_ = false;
    co_return;
  }
  if (!committed_) {
    std::string head = commit(true);
    co_await send(head, pending_);
    pending_.clear();
  } else if (chunked_ && !ended_) {
    std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk)};
    co_await write_all(last);
  }
  // A body shorter than its declared length cannot be followed by another reply.
  if (declared_ && !head_only_ && sent_ < *declared_) keep_alive_ = false;
  if (pending_.capacity() > kHoldBack) std::string().swap(pending_);
}

}  // namespace kivosh::http
