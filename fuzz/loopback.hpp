// Shared by the fuzz targets that go through the HTTP layer: one real http::connection on one
// end of a socket pair, a client coroutine on the other end that writes the request bytes in
// the pieces it is given and reads every reply byte, all on one io_context run by the calling
// thread. Also a strict reader of the replies' HTTP/1.x framing, and the temporary directory
// the targets' fixtures live in.
#pragma once

#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.hpp"
#include "http/fields.hpp"

namespace fuzz {

namespace asio = boost::asio;
namespace http = kivosh::http;

// A fuzz target found a fault: say what and stop, so libFuzzer saves the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nFUZZ INVARIANT BROKEN: %.*s\n", int(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "---- detail (%zu bytes) ----\n", detail.size());
    std::fwrite(detail.data(), 1, std::min<size_t>(detail.size(), 8192), stderr);
    std::fprintf(stderr, "\n---- end ----\n");
  }
  std::abort();
}

// OpenSSL frees a thread's state when the thread ends, unless its own clean-up at exit has run
// first. Initialised (configuration included) on the main thread before the blocking pool
// exists, its clean-up runs after the pool's threads have ended, and no pool thread holds
// state from loading the configuration: the leak check at exit stays quiet.
inline void init_openssl_before_pool() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

// A fresh directory below $TMPDIR (or /tmp), removed when the process exits normally.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/kivosh-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
    std::string d = std::filesystem::canonical(pattern).string();
    static std::string to_remove;
    to_remove = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
    return d;
  }();
  return dir;
}

inline void write_file(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot create fixture file", path);
  if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// One io_context for the whole process, kept from running out of work so that a handler
// waiting on the blocking pool does not end a run early.
inline asio::io_context& ioc() {
  static asio::io_context ctx{1};
  static auto guard = asio::make_work_guard(ctx);
  return ctx;
}

struct exchange {
  std::string out;  // every byte the server sent, in order
};

// Serves the request bytes `chunks` (written one piece at a time; after each piece the client
// waits, within bounds, until the server has read it, so that the server's reads fall where the
// pieces end) over a real connection with handler h, then ends the client's sending side and
// reads until the server closes. A connection that does not finish within `limit` is a hang.
inline exchange serve_bytes(const http::handler& h, const std::vector<std::string_view>& chunks,
                            const http::connection_limits& lim,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair failed");
  auto& ctx = ioc();
  asio::ip::tcp::socket server_sock(ctx);
  server_sock.assign(asio::ip::tcp::v4(), sv[0]);
  asio::local::stream_protocol::socket client(ctx);
  client.assign(asio::local::stream_protocol(), sv[1]);
  const int server_fd = sv[0];

  exchange ex;
  bool server_done = false, writer_done = false, reader_done = false;
  // The listener's accept loop starts a connection from inside the running io_context, where
  // the start runs inline while the loop still holds the connection; started from out here it
  // is only queued, so this reference keeps it alive until it holds itself.
  auto conn = std::make_shared<http::connection>(std::move(server_sock), h, lim);
  std::weak_ptr<http::connection> weak = conn;
  {
    auto& c = conn;
    asio::co_spawn(c->executor(), c->run(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          fail("the connection coroutine ended with an exception", x.what());
        } catch (...) {
          fail("the connection coroutine ended with an exception");
        }
      }
      server_done = true;
    });
  }

  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::string_view piece : chunks) {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece), tuple);
      if (ec) break;  // the server closed: the rest is never read
      for (int spins = 0; spins < 64 && !server_done; ++spins) {
        int pending = 0;
        if (::ioctl(server_fd, FIONREAD, &pending) != 0 || pending == 0) break;
        co_await asio::post(ctx, asio::use_awaitable);
      }
    }
    boost::system::error_code ec;
    client.shutdown(asio::socket_base::shutdown_send, ec);
    writer_done = true;
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), tuple);
      if (ec || n == 0) break;
      ex.out.append(buf.data(), n);
      if (ex.out.size() > (64u << 20)) fail("the server sent more than 64 MiB");
    }
    reader_done = true;
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(ctx, writer(), rethrow);
  asio::co_spawn(ctx, reader(), rethrow);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!(server_done && writer_done && reader_done)) {
    ctx.run_one_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() > deadline) {
      fail(server_done ? "the client side did not finish (the server never closed?)"
                       : "the connection did not finish in time (hang)",
           ex.out);
    }
  }
  // Let cancelled timers and watchers finish; then nothing may hold the connection any more.
  conn.reset();
  for (int i = 0; i < 1000 && ctx.poll() > 0; ++i) {
  }
  if (!weak.expired()) fail("the connection outlived its client (leaked or still waiting)");
  // For looking at a reproducer: KIVOSH_FUZZ_DUMP=1 prints what went over the wire.
  if (std::getenv("KIVOSH_FUZZ_DUMP")) {
    for (std::string_view piece : chunks)
      std::fprintf(stderr, "---- client piece (%zu bytes)\n%.*s\n", piece.size(), int(piece.size()),
                   piece.data());
    std::fprintf(stderr, "---- server (%zu bytes)\n%s\n---- end\n", ex.out.size(), ex.out.c_str());
  }
  return ex;
}

// Splits `stream` at the given piece lengths; what is left is the last piece.
inline std::vector<std::string_view> split(std::string_view stream,
                                           const std::vector<size_t>& lengths) {
  std::vector<std::string_view> out;
  for (size_t len : lengths) {
    if (stream.empty()) break;
    len = std::min(len, stream.size());
    out.push_back(stream.substr(0, len));
    stream.remove_prefix(len);
  }
  if (!stream.empty()) out.push_back(stream);
  return out;
}

// ---- replies

struct reply {
  unsigned version = 11;  // 10 or 11
  int status = 0;
  std::string reason;
  http::fields headers;
  std::string body;
  bool head = false;   // answered a HEAD request (marked by the target's handler)
  bool close = false;  // "Connection: close" or framed by the end of the connection
};

inline bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

inline bool is_imf_fixdate(std::string_view d) {
  // "Tue, 15 Dec 2026 04:08:56 GMT"
  static constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (d.size() != shape.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    char s = shape[i], c = d[i];
    if (s == '0' && !(c >= '0' && c <= '9')) return false;
    if (s == 'A' && !(c >= 'A' && c <= 'Z')) return false;
    if (s == 'a' && !(c >= 'a' && c <= 'z')) return false;
    if (s != '0' && s != 'A' && s != 'a' && c != s) return false;
  }
  return true;
}

// Reads the server's whole output as a sequence of HTTP/1.x replies. Every reply must be
// well-formed: a status line, header lines of a token name and a value without control
// characters, a Date in IMF-fixdate form on every final reply, at most one framing header,
// a valid chunked body, a complete Content-Length body, and nothing after a reply that ends
// the connection. `head_marker` names the response header that tells a reply to HEAD.
inline std::vector<reply> parse_replies(std::string_view out, std::string_view head_marker) {
  std::vector<reply> replies;
  const std::string_view all = out;
  auto bad = [&](std::string_view why) -> void {
    fail(std::string("malformed reply: ") + std::string(why), all);
  };
  auto take_line = [&](std::string_view& s) {
    size_t e = s.find("\r\n");
    if (e == std::string_view::npos) bad("line without CR LF");
    std::string_view line = s.substr(0, e);
    s.remove_prefix(e + 2);
    return line;
  };
  while (!out.empty()) {
    reply r;
    std::string_view line = take_line(out);
    if (line.starts_with("HTTP/1.1 "))
      r.version = 11;
    else if (line.starts_with("HTTP/1.0 "))
      r.version = 10;
    else
      bad("status line does not start with HTTP/1.x");
    line.remove_prefix(9);
    if (line.size() < 4 || line[3] != ' ') bad("status line without code and reason");
    for (int i = 0; i < 3; ++i)
      if (line[i] < '0' || line[i] > '9') bad("status code not three digits");
    r.status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (r.status < 100) bad("status code below 100");
    r.reason = std::string(line.substr(4));
    for (unsigned char c : r.reason)
      if (c < 0x20 || c == 0x7f) bad("control character in the reason phrase");
    for (;;) {
      std::string_view h = take_line(out);
      if (h.empty()) break;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) bad("header line without a name");
      for (unsigned char c : h.substr(0, colon))
        if (!is_tchar(c)) bad("header name is not a token");
      std::string_view v = h.substr(colon + 1);
      if (!v.starts_with(' ')) bad("header value not after \": \"");
      v.remove_prefix(1);
      for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) bad("control character in a header value");
      r.headers.add(h.substr(0, colon), v);
    }
    if (r.status == 100) {
      if (!r.headers.empty()) bad("100 Continue with headers");
      replies.push_back(std::move(r));
      continue;
    }
    if (r.status < 200) bad("unexpected interim status");
    const auto date = r.headers.get("Date");
    if (!date || !is_imf_fixdate(*date) || r.headers.count("Date") != 1)
      bad("Date missing or malformed");
    if (r.headers.count("Content-Length") > 1 || r.headers.count("Transfer-Encoding") > 1)
      bad("framing header given twice");
    const auto cl = r.headers.get("Content-Length");
    const auto te = r.headers.get("Transfer-Encoding");
    if (cl && te) bad("both Content-Length and Transfer-Encoding");
    r.head = !head_marker.empty() && r.headers.has(head_marker);
    if (const auto conn = r.headers.get("Connection")) {
      if (*conn == "close")
        r.close = true;
      else if (*conn != "keep-alive")
        bad("unexpected Connection value");
      if (*conn == "keep-alive" && r.version != 10) bad("keep-alive header on HTTP/1.1");
    }
    const bool no_body = r.head || r.status == 204 || r.status == 304;
    if (cl) {
      if (cl->empty() || cl->find_first_not_of("0123456789") != std::string::npos ||
          cl->size() > 18)
        bad("Content-Length not a number");
      if (no_body) {
        // A HEAD reply carries the length of the GET reply and no body.
      } else {
        size_t n = std::stoull(std::string(*cl));
        if (out.size() < n) bad("body shorter than its Content-Length");
        r.body = std::string(out.substr(0, n));
        out.remove_prefix(n);
      }
    } else if (te) {
      if (*te != "chunked") bad("Transfer-Encoding other than chunked");
      if (r.version != 11) bad("chunked reply to HTTP/1.0");
      if (!no_body) {
        for (;;) {
          std::string_view size_line = take_line(out);
          if (size_line.empty() || size_line.size() > 16 ||
              size_line.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            bad("malformed chunk size");
          size_t n = std::stoull(std::string(size_line), nullptr, 16);
          if (n == 0) {
            if (!take_line(out).empty()) bad("trailer after the last chunk");
            break;
          }
          if (out.size() < n + 2) bad("chunk shorter than its size");
          r.body.append(out.substr(0, n));
          out.remove_prefix(n);
          if (!out.starts_with("\r\n")) bad("chunk data not followed by CR LF");
          out.remove_prefix(2);
        }
      }
    } else if (!no_body) {
      // Framed by the end of the connection: everything that is left.
      r.body = std::string(out);
      out = {};
      r.close = true;
    }
    if (r.close && !out.empty()) bad("bytes after a reply that ends the connection");
    replies.push_back(std::move(r));
  }
  return replies;
}

}  // namespace fuzz
