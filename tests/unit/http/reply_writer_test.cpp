// The framing rules of a reply as the client reads it: when it carries a Content-Length, when
// chunks, when only the end of the connection ends it, and that no byte goes past the promise.
#include "http/reply_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <exception>
#include <functional>
#include <string>

#include "http/body_reader.hpp"
#include "http/client_watch.hpp"
#include "http/input_buffer.hpp"
#include "http/request_head.hpp"
#include "http/socket_read.hpp"
#include "sys/fd.hpp"

namespace kivosh::http {
namespace {

using asio::ip::tcp;

// What the request said, as far as the reply's framing is concerned.
struct exchange {
  // Major times ten plus minor, so 11 is HTTP/1.1 and kHttp10 is HTTP/1.0.
  unsigned version = 11;
  bool head = false;
  // Set apart from the version: a 1.0 row that leaves it true stands for a client that asked to be
  // kept alive.
  bool keep_alive = true;
  // Only the declared length reaches the parts under test, since the client's end in run() never
  // sends these bytes. 0 leaves the request without a body.
  std::uint64_t unread_body = 0;  // bytes of a Content-Length body the handler left unread
};

// The handler's part; the exchange's finish() follows it, as on a connection.
using script = std::function<task<>(reply_writer&)>;

struct outcome {
  std::string wire;  // every byte the client received, the Date value blanked
  bool keep_alive;   // whether the connection may carry another request
};

// Completion handler of both coroutines. Throwing here carries a coroutine's exception out of
// io.run() and into the test, where it would otherwise go unnoticed.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Makes the wire comparable with a fixed string. Only the first match is touched, which in a reply
// with a Date is the one in the head. An empty wire, as after an early abort, comes back as it is.
std::string blank_date(std::string wire) {
  const size_t at = wire.find("\r\nDate: ");
  if (at == std::string::npos) return wire;
  // The 8 skips the line break and "Date: ", so the field's name stays and only its value becomes
  // "-".
  const size_t value = at + 8, end = wire.find("\r\n", value);
  return wire.replace(value, end - value, "-");
}

// One exchange on a real loopback connection, built as a connection builds its parts; the
// client's end reads until the server's end shuts.
outcome run(const exchange& ex, const script& handler) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free one, so that tests running side by side do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  // This blocking connect can return before accept() is called on the same thread, because the
  // kernel completes the handshake for a listening socket.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  // One buffer goes to both the body reader and the client watch, and the writer is given both of
  // them. The request's head is filled in by hand below, so nothing is parsed here.
  input_buffer in;
  body_reader body(server, in, 64 * 1024);
  client_watch watch(server, in);
  reply_writer w(server, body, watch);
  request_head h;
  h.method = ex.head ? "HEAD" : "GET";
  h.version = ex.version;
  h.keep_alive = ex.keep_alive;
  if (ex.unread_body) {
    h.body = body_framing::length;
    h.length = ex.unread_body;
  }
  // Stands in for whatever keeps a connection alive; its value is never looked at.
  auto owner = std::make_shared<int>(0);
  body.start(h);
  watch.start(owner);
  w.start(ex.version, ex.head, ex.keep_alive, owner);

  // The lambda captures run()'s locals by reference. That holds because io.run() below does not
  // return normally before both coroutines are done.
  asio::co_spawn(
      io,
      [&]() -> task<> {
        co_await handler(w);
        // Called for every script, so a script must not call it itself. It sends what is still
        // held back and ends the body.
        co_await w.finish();
        // Gives the client its end of stream. Without it the client's read would wait on and
        // io.run() would not return.
        server.shutdown(tcp::socket::shutdown_send);
      },
      rethrow);
  // The client's read has no byte count to reach, so it goes on until the end of the stream and
  // also catches bytes sent past a promised length.
  std::string wire;
  asio::co_spawn(
      io,
      [&]() -> task<> { co_await asio::async_read(client, asio::dynamic_buffer(wire), kTuple); },
      rethrow);
  io.run();
  // Asked only after finish(), since a body that turns out short there still changes the answer.
  return {blank_date(std::move(wire)), w.keep_alive()};
}

// A file of these bytes, at offset 0, for send_file.
sys::fd file_of(std::string_view bytes) {
  // An anonymous file in memory: it has no path, so nothing is left to remove.
  sys::fd f(::memfd_create("body", MFD_CLOEXEC));
  EXPECT_TRUE(f);
  // The write leaves the offset at the end of the file, hence the seek back to the start after it.
  EXPECT_EQ(::write(f.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::lseek(f.get(), 0, SEEK_SET);
  return f;
}

// One row of a table. An exchange given as {} is a kept-alive HTTP/1.1 GET without a body.
struct rule {
  const char* name;
  exchange ex;
  script handler;
  // Expected bytes as blank_date() leaves them, with "Date: -".
  std::string wire;
  bool keep_alive;
};

// The bytes with each long run of one byte shown as its count, so that a failure reads.
std::string runs(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    while (i + n < s.size() && s[i + n] == s[i]) ++n;
    // 3000 times 'd' becomes "<3000 x d>", while "hello" stays as it is. The count is exact, so a
    // body one byte short still differs.
    if (n >= 16) {
      out += '<';
      out += std::to_string(n);
      out += " x ";
      out += s[i];
      out += '>';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The trace also names the row when an EXPECT inside its handler fails, because the handler runs
// on this thread within run().
void check(const rule& r) {
  SCOPED_TRACE(r.name);
  const outcome got = run(r.ex, r.handler);
  EXPECT_EQ(runs(got.wire), runs(r.wire));
  EXPECT_EQ(got.keep_alive, r.keep_alive);
}

// Sizes chosen around the 2048 bytes the writer holds back: 1000 fits, 2048 just fits, 3000 does
// not. A different letter for each shows which write a byte came from.
const std::string a1000(1000, 'a'), b2000(2000, 'b'), c2048(2048, 'c'), d3000(3000, 'd');
constexpr unsigned kHttp10 = 10;

TEST(ReplyWriterFraming, TheBodyIsFramedByWhatIsKnownWhenTheHeadGoesOut) {
  // The expected heads also fix the order of fields: the handler's own first, then Date, then the
  // length or encoding the writer adds, then Connection.
  const rule rules[] = {
      {"a body complete at the finish carries its length",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Type", "text/plain");
         // Both writes are held back until the finish, when 3 + 2 gives the length of 5.
         co_await w.write("hel");
         co_await w.write("lo");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: -\r\nContent-Length: 5\r\n\r\nhello",
       true},
      {"nothing written is a length of 0",
       {},
       [](reply_writer& w) -> task<> {
         w.write_header(201);
         // Makes the lambda a coroutine; a body without any co_ keyword could not return a task
         // this way.
         co_return;
       },
       "HTTP/1.1 201 Created\r\nDate: -\r\nContent-Length: 0\r\n\r\n",
       true},
      {"2048 bytes are still held back for their length",
       {},
       [](reply_writer& w) -> task<> { co_await w.write(c2048); },
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2048\r\n\r\n" + c2048,
       true},
      {"past 2048 bytes the reply goes in chunks, the held-back bytes in the first",
       {},
       [](reply_writer& w) -> task<> {
         co_await w.write(a1000);
         // 1000 + 2000 passes 2048, so the head goes out now and both writes share one chunk of
         // 3000 bytes, bb8 in hex. Later writes get a chunk each.
         co_await w.write(b2000);
         co_await w.write("hello");
         // A chunk of size 0 is the end of a chunked body, so sending one here would cut the reply
         // off for the client.
         co_await w.write("");  // nothing to send: above all, no empty chunk
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + a1000 + b2000 +
           "\r\n5\r\nhello\r\n0\r\n\r\n",
       true},
      {"a flush commits to chunks however short the body",
       {},
       [](reply_writer& w) -> task<> {
         co_await w.write("hi");
         co_await w.flush();
         co_await w.write("there");
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n5\r\nthere\r\n"
       "0\r\n\r\n",
       true},
      {"the last write carries the terminating chunk, and the finish adds none",
       {},
       [](reply_writer& w) -> task<> {
         // With nothing written yet, this sends the head alone.
         co_await w.flush();
         co_await w.write_last("bye");
         // After the last write the body is closed: a further write reports false and adds nothing
         // to the wire.
         EXPECT_FALSE(co_await w.write("more"));
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbye\r\n0\r\n\r\n",
       true},
      {"a file without a declared length goes in chunks",
       {},
       [](reply_writer& w) -> task<> {
         sys::fd f = file_of(d3000);
         EXPECT_TRUE(co_await w.send_file(f.get(), d3000.size()));
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + d3000 +
           "\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 without a length: the end of the connection ends the body",
       {.version = kHttp10, .keep_alive = false},
       [](reply_writer& w) -> task<> {
         // HTTP/1.0 knows no chunks, so once 3000 bytes force the head out without a length, the
         // bytes go out bare.
         co_await w.write(d3000);
         co_await w.write("!");
       },
       "HTTP/1.0 200 OK\r\nDate: -\r\n\r\n" + d3000 + "!",
       false},
      {"HTTP/1.0 kept alive, with a length, says so",
       {.version = kHttp10},
       [](reply_writer& w) -> task<> { co_await w.write("ok"); },
       "HTTP/1.0 200 OK\r\nDate: -\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
       true},
      {"HTTP/1.0 kept alive, flushed: no length, so the connection ends, and says nothing of it",
       {.version = kHttp10},
       [](reply_writer& w) -> task<> {
         // The flush sends the head before the length is known. The client asked to be kept alive,
         // yet only closing can now mark the end, so the result is false.
         co_await w.flush();
         co_await w.write("ok");
       },
       "HTTP/1.0 200 OK\r\nDate: -\r\n\r\nok",
       false},
  };
  for (const auto& r : rules) check(r);
}

// The connection can stay open in all of these rows, even without a length, since a reply to HEAD
// has no body whose end must be found.
TEST(ReplyWriterFraming, HeadGetsTheHeadOfGetAndNoBody) {
  const rule rules[] = {
      {"a short body: its length, no bytes",
       {.head = true},
       [](reply_writer& w) -> task<> { co_await w.write("hello"); },
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 5\r\n\r\n",
       true},
      {"the handler's length stands",
       {.head = true},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "10");
         sys::fd f = file_of("0123456789");
         co_await w.send_file(f.get(), 10);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: -\r\n\r\n",
       true},
      {"a long body's length is not known: neither length nor chunks, and no bytes",
       {.head = true},
       [](reply_writer& w) -> task<> {
         // Past the 2048 bytes held back the head must go out before the total is known; a GET
         // would have switched to chunks here.
         co_await w.write(d3000);
         co_await w.write_last("!");
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\n\r\n",
       true},
      {"nothing written: no length is claimed",
       {.head = true},
       [](reply_writer&) -> task<> { co_return; },
       "HTTP/1.1 200 OK\r\nDate: -\r\n\r\n",
       true},
  };
  for (const auto& r : rules) check(r);
}

TEST(ReplyWriterFraming, NoByteGoesPastTheLengthPromised) {
  // A body shorter than its Content-Length ends the connection: the client sees it cut short,
  // and no next request is read from the middle of what it took for body.
  const rule rules[] = {
      {"a short body at the finish",
       {},
       [](reply_writer& w) -> task<> {
         // The promise is not corrected to 3 at the finish, although the head is still held back
         // then: the handler's length goes out as set.
         w.header().set("Content-Length", "10");
         co_await w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: -\r\n\r\nabc",
       false},
      {"a short body, flushed",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "10");
         co_await w.write("abc");
         co_await w.flush();
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: -\r\n\r\nabc",
       false},
      {"a file that ends before its length",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "10");
         sys::fd f = file_of("abc");
         EXPECT_FALSE(co_await w.send_file(f.get(), 10));
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: -\r\n\r\nabc",
       false},
      {"a file that ends before its count, in chunks: no terminating chunk",
       {},
       [](reply_writer& w) -> task<> {
         sys::fd f = file_of("abc");
         // The chunk says 3, the bytes the file really had, not the 10 asked for. Leaving out the
         // terminating chunk is what tells the client that the body is incomplete.
         EXPECT_FALSE(co_await w.send_file(f.get(), 10));
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       false},
      {"a long body held back is cut at the length",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "3");
         // The promise of 3 is met by "abc" and the rest is dropped, so the connection may carry
         // on.
         co_await w.write("abcdef");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: -\r\n\r\nabc",
       true},
      {"a long body written past the hold-back is cut at the length",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "3");
         co_await w.write(d3000);
         // The length was used up by the first three bytes of the write before, so this one adds
         // nothing.
         co_await w.write_last("e");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: -\r\n\r\nddd",
       true},
      {"a long file is cut at the length",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "3");
         sys::fd f = file_of("abcdef");
         co_await w.send_file(f.get(), 6);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: -\r\n\r\nabc",
       true},
      {"a length that is no number is dropped for the true one",
       {},
       [](reply_writer& w) -> task<> {
         // The true length appears after Date, where the writer puts its own fields, and not in
         // the place of the one dropped.
         w.header().set("Content-Length", "ten");
         co_await w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 3\r\n\r\nabc",
       true},
      {"204 promises no body at all",
       {},
       [](reply_writer& w) -> task<> {
         w.write_header(204);
         co_await w.write("x");
       },
       "HTTP/1.1 204 No Content\r\nDate: -\r\n\r\n",
       true},
      {"304 likewise, with the length a 200 would have",
       {},
       [](reply_writer& w) -> task<> {
         // Here the length describes a body that is not sent, so its 3000 missing bytes do not
         // count as a short body and the connection stays.
         w.header().set("Content-Length", "3000");
         w.write_header(304);
         co_await w.write(d3000);
       },
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 3000\r\nDate: -\r\n\r\n",
       true},
  };
  for (const auto& r : rules) check(r);
}

TEST(ReplyWriterFraming, TheConnectionEndsWhenTheExchangeSaysSo) {
  const auto ok = [](reply_writer& w) -> task<> { co_await w.write("ok"); };
  // The two rows with an unread body differ in its declared length: one byte above kMaxDiscard
  // closes the connection, 10 bytes do not.
  const rule rules[] = {
      {"the client asked to close",
       {.keep_alive = false},
       ok,
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false},
      {"the handler asked to close",
       {},
       [](reply_writer& w) -> task<> {
         // Matched whatever its case. The client gets the writer's own "close" after the length,
         // not the handler's spelling.
         w.header().set("Connection", "Close");
         co_await w.write("ok");
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false},
      {"an unread body too long to drop",
       {.unread_body = body_reader::kMaxDiscard + 1},
       ok,
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false},
      {"an unread body short enough to drop",
       {.unread_body = 10},
       ok,
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 2\r\n\r\nok",
       true},
  };
  for (const auto& r : rules) check(r);
}

TEST(ReplyWriterFraming, RetractBeforeTheCommitAbortAfterIt) {
  const rule rules[] = {
      {"retracted while held back: the handler replies otherwise",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Type", "application/json");
         w.write_header(200);
         co_await w.write("{\"files\":[");
         // Drops the held-back bytes, the status and the fields: neither the 200 nor the
         // Content-Type shows in the reply that follows.
         EXPECT_TRUE(w.retract());
         w.write_header(500);
         co_await w.write("listing failed\n");
       },
       "HTTP/1.1 500 Internal Server Error\r\nDate: -\r\nContent-Length: 15\r\n\r\n"
       "listing failed\n",
       true},
      {"committed: too late to retract, the reply stays",
       {},
       [](reply_writer& w) -> task<> {
         co_await w.write("[");
         co_await w.flush();
         // A refused retract changes nothing: the next write and the terminating chunk still go
         // out.
         EXPECT_FALSE(w.retract());
         co_await w.write("]");
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n1\r\n]\r\n"
       "0\r\n\r\n",
       true},
      {"aborted in chunks: no terminating chunk, and the connection ends",
       {},
       [](reply_writer& w) -> task<> {
         co_await w.write("[");
         co_await w.flush();
         w.abort();
         // Writes after an abort report false, and the finish() that run() still calls adds no
         // terminating chunk.
         EXPECT_FALSE(co_await w.write("]"));
       },
       "HTTP/1.1 200 OK\r\nDate: -\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n",
       false},
      {"aborted with a length: cut short, and the connection ends",
       {},
       [](reply_writer& w) -> task<> {
         w.header().set("Content-Length", "2");
         co_await w.write("[");
         co_await w.flush();
         // One byte of the promised 2 is out, so closing is the only way left to show the client
         // that the body was cut.
         w.abort();
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: -\r\n\r\n[",
       false},
      {"aborted before anything went out: nothing does",
       {},
       [](reply_writer& w) -> task<> {
         co_await w.write("[");
         // The "[" was only held back, so it is discarded with the head and the client sees a
         // connection that closes without a reply.
         w.abort();
       },
       "",
       false},
  };
  for (const auto& r : rules) check(r);
}

}  // namespace
}  // namespace kivosh::http
