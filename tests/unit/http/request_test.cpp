// The pure parts of reading a request: where a head ends, what it says, chunked bodies, and
// the field store. Each is checked whole and fed in every split, since a request may arrive
// in any number of reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunked.hpp"
#include "http/fields.hpp"
#include "http/request_head.hpp"

namespace kivosh::http {
namespace {

// ---- head_scanner

struct scan_result {
  head_scanner::state state;
  size_t length;
  bool bare_lf;
};

// Feeds `in` in pieces of `piece` bytes, the way a connection does: the same bytes and more.
scan_result scan(std::string_view in, size_t piece, size_t limit = 1 << 20) {
  head_scanner s(limit);
  auto st = head_scanner::state::more;
  for (size_t n = std::min(piece, in.size());; n = std::min(n + piece, in.size())) {
    st = s.scan(in.substr(0, n));
    if (st != head_scanner::state::more || n == in.size()) break;
  }
  return {st, st == head_scanner::state::done ? s.length() : 0, s.bare_lf()};
}

TEST(HeadScanner, FindsTheEndOfTheBlockInAnySplit) {
  const std::string body = "{\n\n}\n";  // a body's blank lines are not the scanner's business
  struct {
    std::string in;
    size_t length;  // 0: not complete
    bool bare_lf;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n" + body, 27, false},
      {"GET / HTTP/1.1\nHost: a\n\n" + body, 24, true},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n" + body, 26, true},
      {"GET / HTTP/1.1\nHost: a\r\n\n" + body, 25, true},
      {"GET / HTTP/1.1\r\n\r\n", 18, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, false},
      {"GET / HTTP/1.1\r\nX: \r\r\n\r\n", 24, false},  // "\r" alone is no empty line
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(2), size_t(7), c.in.size()}) {
      SCOPED_TRACE(testing::Message() << c.in << " in pieces of " << piece);
      auto r = scan(c.in, piece);
      EXPECT_EQ(r.state, c.length ? head_scanner::state::done : head_scanner::state::more);
      EXPECT_EQ(r.length, c.length);
      if (c.length) {
        EXPECT_EQ(r.bare_lf, c.bare_lf);
      }
    }
  }
}

TEST(HeadScanner, RefusesWhatCannotBeARequestAsSoonAsItShows) {
  struct {
    std::string in;
    bool bad;
  } cases[] = {
      {"G@T / HTTP/1.1", true},       // not a token: no need to wait for the line's end
      {"GET /a\x01", true},           // a control character in the target
      {"GET  / HTTP/1.1\r\n", true},  // an empty target
      {"GET / HTTP/2.0\r\n", true},   // only HTTP/1.0 and 1.1
      {"GET / HTTP/1.1 \r\n", true},  // junk after the version
      {"GET / HTTP/1.1\r\nno colon\r\n", true},
      {"GET / HTTP/1.1\r\n: empty name\r\n", true},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n", true},
      {"GET / HTTP/1.1\r\nA: 1\r\n  folded\r\n", false},
      {"PO", false},
      {"OPTIONS * HTTP/1.0\n", false},
      {"get http://h/\xc3\xa9 HTTP/1.1\r\nX:\r\n", false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), c.in.size()}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(c.in) << " pieces " << piece);
      EXPECT_EQ(scan(c.in, piece).state == head_scanner::state::bad, c.bad);
    }
  }
}

TEST(HeadScanner, LimitCountsTheBlockOnly) {
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
  EXPECT_EQ(scan(head, 3, head.size()).state, head_scanner::state::done);
  EXPECT_EQ(scan(head + std::string(500, 'b'), 1000, head.size()).state,
            head_scanner::state::done);  // bytes after the block do not count
  EXPECT_EQ(scan(head, 3, head.size() - 1).state, head_scanner::state::too_large);
  EXPECT_EQ(scan(std::string(200, 'a'), 5, 100).state, head_scanner::state::too_large);
  // Past the limit nothing is judged: the same answer in one read as in many.
  const std::string late_junk =
      "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\nno colon\r\n";
  for (size_t piece : {size_t(1), late_junk.size()})
    EXPECT_EQ(scan(late_junk, piece, 110).state, head_scanner::state::too_large);
}

// ---- parse_head

TEST(ParseHead, RequestLineFieldsAndFraming) {
  request_head h;
  ASSERT_TRUE(
      parse_head("POST /exec?x=1 HTTP/1.1\nHost: t\nTransfer-Encoding:  chunked \n"
                 "X-A: 1\nx-a: 2\n\n",
                 true, h));
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.path, "/exec");
  EXPECT_EQ(h.query, "x=1");
  EXPECT_EQ(h.body, body_framing::chunked);
  EXPECT_EQ(h.headers.get("x-A"), "1");
  EXPECT_EQ(h.headers.count("X-A"), 2u);
  EXPECT_TRUE(h.keep_alive);

  ASSERT_TRUE(parse_head("PUT / HTTP/1.0\r\nContent-Length: 12\r\n\r\n", false, h));
  EXPECT_EQ(h.body, body_framing::length);
  EXPECT_EQ(h.length, 12u);
  EXPECT_FALSE(h.keep_alive);
}

TEST(ParseHead, Refusals) {
  struct {
    const char* block;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // two
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},           // bad Host
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},             // not HTTP/1.x
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},          // bad escape
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    request_head h;
    const auto parsed = parse_head(c.block, false, h);
    ASSERT_FALSE(parsed) << c.block;
    EXPECT_EQ(static_cast<int>(parsed.error()), c.status) << c.block;
  }
}

// ---- chunked_decoder

struct decoded {
  chunked_decoder::status status;
  std::string body;
  size_t left;  // input bytes not used
};

// Decodes `in` offered in pieces of `piece` bytes (what is not used is offered again with the
// next piece), taking at most `max_data` body bytes at a time.
decoded decode(std::string_view in, size_t piece, size_t max_data = 1 << 20, size_t limit = 1024) {
  chunked_decoder d(limit);
  decoded out{chunked_decoder::status::more, "", 0};
  size_t start = 0, avail = 0;
  for (;;) {
    size_t used = 0;
    std::string_view data;
    out.status = d.next(in.substr(start, avail - start), max_data, used, data);
    start += used;
    out.body.append(data);
    if (out.status == chunked_decoder::status::data) continue;
    if (out.status != chunked_decoder::status::more || avail == in.size()) break;
    avail = std::min(in.size(), avail + piece);
  }
  out.left = in.size() - start;
  return out;
}

TEST(ChunkedDecoder, DataIsOpaqueAndFramingLinesMayEndInBareLF) {
  using S = chunked_decoder::status;
  struct {
    std::string in;
    S status;
    std::string body;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", S::done, "hello"},
      {"2\n{\n\n2\n\n}\n0\n\n", S::done, "{\n\n}"},  // line feeds in the data
      {"3\r\n\r\n\n\r\n0\r\n\r\n", S::done, "\r\n\n"},
      {"A;ext=1;q=\"x y\"\r\n0123456789\r\n0;z\r\nT: 1\r\nU: 2\n\r\n", S::done, "0123456789"},
      {"00000000000000000000003\r\nabc\r\n0\r\n\r\n", S::done, "abc"},  // leading zeros
      {"3 \t\r\nabc\r\n0\r\n\r\n", S::done, "abc"},
      {"5\r\nhello", S::more, "hello"},
      {"5\r\nhello\r\n0\r\nT: 1\r\n", S::more, "hello"},
      {"zz\r\n", S::bad, ""},
      {"\r\n", S::bad, ""},
      {" 5\r\nhello\r\n", S::bad, ""},
      {"5x\r\nhello\r\n", S::bad, ""},
      {"3\r\nabcd\r\n", S::bad, "abc"},
      {"3\r\nabc\r\r\n", S::bad, "abc"},
      {"11111111111111111\r\n", S::bad, ""},  // beyond 64 bits
      {"3;a\x01\r\nabc\r\n", S::bad, ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), c.in.size()}) {
      for (size_t max_data : {size_t(1), size_t(1) << 20}) {
        SCOPED_TRACE(testing::Message()
                     << testing::PrintToString(c.in) << " pieces " << piece << " max " << max_data);
        auto r = decode(c.in, piece, max_data);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheBodysEndAndBoundsItsLines) {
  using S = chunked_decoder::status;
  auto r = decode("1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 4);
  EXPECT_EQ(r.status, S::done);
  EXPECT_EQ(r.left, 16u);  // the next request is left alone

  const std::string long_ext = "1;" + std::string(2000, 'x');
  EXPECT_EQ(decode(long_ext, 7, 64, 1024).status, S::too_large);  // before its end arrives
  EXPECT_EQ(decode(long_ext + "\r\na\r\n0\r\n\r\n", 4000, 64, 1024).status, S::too_large);
  std::string trailers = "0\r\n";
  for (int i = 0; i < 300; ++i) trailers += "T: 1\r\n";
  EXPECT_EQ(decode(trailers, 5, 64, 1024).status, S::too_large);  // the block as a whole
  EXPECT_EQ(decode(trailers + "\r\n", 5, 64, 4096).status, S::done);
}

// ---- fields

TEST(Fields, OrderLookupsAndReplacement) {
  fields f;
  f.add("A", "1");
  f.add("b", "2");
  f.add("a", "3");
  EXPECT_EQ(f.get("a"), "1");
  EXPECT_EQ(f.count("A"), 2u);
  EXPECT_FALSE(f.get("c"));
  f.set("A", "4");  // in the first one's place
  std::vector<std::string> seen;
  for (const auto& x : f) seen.push_back(std::string(x.name) + "=" + std::string(x.value));
  EXPECT_EQ(seen, (std::vector<std::string>{"A=4", "b=2"}));
  f.erase("B");
  EXPECT_EQ(f.count("b"), 0u);
  f.add("Empty", "");
  EXPECT_EQ(f.get("empty"), "");
}

TEST(Fields, LineBreaksCannotStartAHeaderOfTheirOwn) {
  fields f;
  f.add("X\r\nInjected:", "v\r\nSet-Cookie: y");
  size_t n = 0;
  for (const auto& x : f) {
    ++n;
    EXPECT_EQ(x.name.find_first_of("\r\n:"), std::string_view::npos);
    EXPECT_EQ(x.value.find_first_of("\r\n"), std::string_view::npos);
  }
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(f.has("Set-Cookie"));
}

}  // namespace
}  // namespace kivosh::http
