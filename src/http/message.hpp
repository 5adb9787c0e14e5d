// What a handler sees of one exchange: the request it reads and the response it writes.
// Both live on their connection's event loop (one thread); a handler and the tasks it starts
// there need no locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/fields.hpp"
#include "http/request_head.hpp"
#include "sys/error.hpp"
#include "sys/task.hpp"

namespace kivosh::http {

namespace asio = boost::asio;
using sys::task;

class body_reader;
class client_watch;
class reply_writer;

// A one-shot signal: fired once, awaited by any number of tasks of the same event loop.
class event {
 public:
  explicit event(const asio::any_io_executor& ex);
  void fire();
  bool fired() const noexcept { return fired_; }
  // Calls h(error_code) once fired (soon, if it already was), or when cancelled through a
  // slot bound to h. The firing cancels the wait, so the code does not tell the two apart.
  template <class Handler>
  void async_wait(Handler&& h) {
    if (fired_)
      asio::post(t_.get_executor(),
                 [h = std::forward<Handler>(h)]() mutable { h(boost::system::error_code{}); });
    else
      t_.async_wait(std::forward<Handler>(h));
  }

 private:
  asio::steady_timer t_;
  bool fired_ = false;
};

class request {
 public:
  std::string_view method() const noexcept { return head_.method; }
  // The path as sent, percent-escapes kept ("*" for the asterisk form).
  std::string_view path() const noexcept { return head_.path; }
  // The path with percent-escapes decoded.
  std::string_view decoded_path() const noexcept { return head_.decoded_path; }
  // The raw query after the first "?", and whether the target had one at all.
  std::string_view query() const noexcept { return head_.query; }
  bool has_query() const noexcept { return head_.has_query; }
  unsigned version() const noexcept { return head_.version; }  // 10 or 11
  const fields& headers() const noexcept { return head_.headers; }

  // Router-captured path values ("{name...}").
  std::string_view param(std::string_view name) const noexcept;
  void set_param(std::string_view name, std::string value);

  // Reads the next body bytes into buf; 0 means the body has ended. The first read answers
  // "Expect: 100-continue". A broken or malformed body is an error, and ends the connection.
  task<sys::result<size_t>> read_body(std::span<char> buf);

  // Fired when the client goes away (its connection closes) or a write to it fails.
  // Watching starts with the first call, once the body has been read.
  event& client_gone();

 private:
  friend class connection;
  body_reader* body_ = nullptr;
  client_watch* watch_ = nullptr;
  request_head head_;
  std::vector<std::pair<std::string, std::string>> params_;
};

class response {
 public:
  fields& header() noexcept;
  // Records the status; later calls are diagnosed and ignored. Nothing is sent yet.
  void write_header(int status);
  int status() const noexcept;

  // Body bytes. Up to 2048 bytes are held back so that a short reply can carry Content-Length;
  // once past that (or after flush) the reply is committed and every write goes out at once,
  // in one gathered write. False once the client is gone.
  task<bool> write(std::string_view data);
  // Sends what is held back now (status line and headers included).
  task<bool> flush();
  // Copies count bytes of fd from its current offset with sendfile(2) (a HEAD request sends
  // nothing). Never sends more than a declared Content-Length. A file that gives out before
  // count bytes leaves the reply cut short (false), never complete and shorter than meant.
  task<bool> send_file(int fd, std::uint64_t count);
  // The body's last bytes, flushed: with chunked framing they go out together with the
  // terminating chunk, in one write, so the client sees the end without a second wait.
  task<bool> write_last(std::string_view data);
  bool failed() const noexcept;
  // While nothing has been sent: drops the status, headers and held-back body, so that the
  // handler can send another reply (an error). False once the reply is committed.
  bool retract();
  // Gives the reply up where it stands: the connection closes without completing it (no
  // terminating chunk), so the client sees a truncated reply rather than a short valid one.
  void abort() noexcept;

  // From now on a client that takes no bytes for `limit` while a write waits for it is taken
  // for gone: the write fails and the connection ends. Until this is called a slow client is
  // waited for without limit (it throttles whatever produces the reply).
  void limit_stalls(std::chrono::steady_clock::duration limit);

 private:
  friend class connection;
  reply_writer* w_ = nullptr;
};

using handler = std::function<task<>(request&, response&)>;

// Plain-text diagnostics of the HTTP layer: "YYYY/MM/DD HH:MM:SS text" on stderr.
void diag(std::string_view text);

}  // namespace kivosh::http
