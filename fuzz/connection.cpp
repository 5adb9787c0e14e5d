// Raw bytes from a client, through the real connection, access-key gate, router and
// endpoints, to the replies on the wire.
//
// Input: one flags byte, then the split lengths, then the bytes the client sends.
//   flags bit 0      the service requires the access key "fuzz-key"
//   flags bits 1..3  how many split-length bytes follow (0..7)
//   each split byte  b: the next piece the client writes is b+1 bytes long
// The rest of the stream goes out as the last piece. So "@GET / HTTP/1.1\r\n\r\n" is one
// piece without a key ('@' is 0x40), and "FabcGET ..." sends pieces of 'a'+1, 'b'+1 and
// 'c'+1 bytes before the rest ('F' is 0x46: three split bytes).
//
// The workspace is a small temporary directory; the one language with an interpreter
// ("sh") points at a program that does not exist, so an exec request goes through the run
// lock, the event stream and the failed start of its program without running anything.
//
// Checked: every reply is well-formed HTTP/1.x (see loopback.hpp), the connection always ends
// once the client has sent everything, nothing leaks, JSON replies are JSON, event streams are
// framed events ending in exactly one "result" or "error", and the status codes are ones the
// service uses. Liveness, not only survival:
//   - every complete request of a plain prefix of the input (see count_plain_requests) gets
//     its reply, and an input made only of such requests gets exactly that many;
//   - the same bytes sent one byte per write get the same replies as sent in the given pieces;
//   - the memory allocated while the connection is served stays under a bound.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "front/handler.hpp"
#include "loopback.hpp"
#include "service/server.hpp"

// ---- memory: every operator new of the process is counted, so that the peak while one
// connection is served can be bounded.

namespace mem {
std::atomic<long> live{0}, peak{0};
void* take(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  const long now = live.fetch_add(long(n)) + long(n);
  for (long seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return reinterpret_cast<char*>(p) + 16;
}
void give(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - 16);
  live.fetch_sub(long(*p));
  std::free(p);
}
}  // namespace mem

void* operator new(size_t n) {
  return mem::take(n);
}
void* operator new[](size_t n) {
  return mem::take(n);
}
void operator delete(void* p) noexcept {
  mem::give(p);
}
void operator delete[](void* p) noexcept {
  mem::give(p);
}
void operator delete(void* p, size_t) noexcept {
  mem::give(p);
}
void operator delete[](void* p, size_t) noexcept {
  mem::give(p);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return mem::take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  mem::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  mem::give(p);
}

namespace {

constexpr std::string_view kHeadMarker = "X-Fuzz-Head";
// The header limit of the connections here: small, so that the 431 paths are in reach.
constexpr size_t kHeaderLimit = 2048;

struct service {
  std::unique_ptr<kivosh::logger> log;
  std::unique_ptr<kivosh::server> srv;
  kivosh::http::handler h;
};

service make_service(const std::string& root, bool with_key) {
  service s;
  // The exec endpoint logs failed runs; the fuzzer's output stays readable without them.
  s.log = std::make_unique<kivosh::logger>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  kivosh::config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.workdir = root + "/workspace";
  cfg.maxTimeout = 5'000'000'000;
  cfg.maxOutput = 1 << 20;
  if (with_key) cfg.key = "fuzz-key";
  s.srv.reset(new kivosh::server{cfg, *s.log, {}, std::make_unique<kivosh::run_lock>()});
  s.srv->langs["sh"] = root + "/no-such-interpreter";
  auto real = kivosh::handler(*s.srv);
  // Marks replies to HEAD for the reply reader, and turns a handler's exception (which the
  // connection would only log) into a finding.
  s.h = [real](kivosh::http::request& r, kivosh::http::response& w) -> kivosh::http::task<> {
    if (r.method() == "HEAD") w.header().set(kHeadMarker, "1");
    try {
      co_await real(r, w);
    } catch (const std::exception& e) {
      fuzz::fail("a handler threw", e.what());
    }
  };
  return s;
}

service* services[2];

void check_json_body(const fuzz::reply& r, std::string_view all) {
  if (r.head) return;
  std::string_view b = r.body;
  if (!b.ends_with('\n')) fuzz::fail("JSON reply without its final line feed", all);
  b.remove_suffix(1);
  boost::system::error_code ec;
  auto v = boost::json::parse(b, ec);
  if (ec || !v.is_object()) fuzz::fail("JSON reply is not a JSON object", all);
}

void check_event_stream(const fuzz::reply& r, std::string_view all) {
  if (r.head) return;
  std::string_view b = r.body;
  int finals = 0;
  while (!b.empty()) {
    if (finals) fuzz::fail("event after the final event", all);
    if (!b.starts_with("event: ")) fuzz::fail("event stream: frame without \"event: \"", all);
    b.remove_prefix(7);
    size_t nl = b.find('\n');
    if (nl == std::string_view::npos) fuzz::fail("event stream: unterminated name", all);
    std::string_view name = b.substr(0, nl);
    b.remove_prefix(nl + 1);
    if (!b.starts_with("data: ")) fuzz::fail("event stream: frame without \"data: \"", all);
    b.remove_prefix(6);
    size_t end = b.find("\n\n");
    if (end == std::string_view::npos) fuzz::fail("event stream: unterminated frame", all);
    std::string_view data = b.substr(0, end);
    b.remove_prefix(end + 2);
    boost::system::error_code ec;
    auto v = boost::json::parse(data, ec);
    if (ec || !v.is_object()) fuzz::fail("event payload is not a JSON object", all);
    if (name == "result" || name == "error") {
      ++finals;
    } else if (name != "stdout" && name != "stderr") {
      fuzz::fail("unknown event name", all);
    }
  }
  if (finals != 1) fuzz::fail("event stream without exactly one final event", all);
}

// ---- the liveness oracle

// How many requests at the start of `in` are plain and complete, and whether nothing follows
// them. Plain: blank lines, then a request line "METHOD /path HTTP/1.1" (an upper-case
// method, a target starting with "/" of URL characters), header lines of a token name and a
// value of visible characters and blanks (lines may end in a bare LF), Host exactly once, no
// Connection, Expect or Content-Length with Transfer-Encoding, the whole block within the
// header limit, and a body of a Content-Length of at most 64 KiB or a well-formed chunked one.
// The service must answer every such request and keep the connection. An independent reading
// of the protocol on purpose: it shares no code with the service.
struct plain_prefix {
  size_t requests = 0;
  bool all = false;  // the input is exactly these requests
};

bool is_token_char(unsigned char c) {
  return fuzz::is_tchar(c);
}

std::optional<std::string_view> take_line(std::string_view& in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A chunked body: true once whole (in is then past it); nullopt when malformed or cut.
std::optional<bool> take_chunked(std::string_view& in) {
  for (;;) {
    auto line = take_line(in);
    if (!line || line->empty() || line->size() > 8) return std::nullopt;
    size_t size = 0;
    for (char c : *line) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      size = size * 16 + size_t(d);
    }
    if (size == 0) break;
    if (in.size() < size) return std::nullopt;
    in.remove_prefix(size);
    auto end = take_line(in);
    if (!end || !end->empty()) return std::nullopt;
  }
  auto end = take_line(in);  // no trailers in a plain request
  if (!end || !end->empty()) return std::nullopt;
  return true;
}

plain_prefix count_plain_requests(std::string_view in) {
  plain_prefix out;
  for (;;) {
    while (in.starts_with("\r\n") || in.starts_with("\n")) in.remove_prefix(in[0] == '\n' ? 1 : 2);
    if (in.empty()) {
      out.all = true;
      return out;
    }
    const std::string_view start = in;
    auto line = take_line(in);
    if (!line) return out;
    size_t sp1 = line->find(' '), sp2 = line->rfind(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos || sp2 == sp1) return out;
    for (char c : line->substr(0, sp1))
      if (c < 'A' || c > 'Z') return out;
    std::string_view target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty() || target[0] != '/' || line->substr(sp2 + 1) != "HTTP/1.1") return out;
    for (unsigned char c : target)
      if (c <= 0x20 || c >= 0x7f || c == '%' || c == '#') return out;
    int hosts = 0;
    std::optional<size_t> length;
    bool chunked = false;
    for (;;) {
      auto h = take_line(in);
      if (!h) return out;
      if (h->empty()) break;
      size_t colon = h->find(':');
      if (colon == 0 || colon == std::string_view::npos) return out;
      std::string_view name = h->substr(0, colon), value = h->substr(colon + 1);
      for (unsigned char c : name)
        if (!is_token_char(c)) return out;
      for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return out;
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      const std::string n = [&] {
        std::string l(name);
        for (auto& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
        return l;
      }();
      if (n == "host") {
        ++hosts;
        for (unsigned char c : value)
          if (!(std::isalnum(c) ||
                std::string_view("-._:").find(char(c)) != std::string_view::npos))
            return out;
      } else if (n == "connection" || n == "expect" || n == "upgrade") {
        return out;
      } else if (n == "content-length") {
        if (length || value.empty() || value.size() > 5 ||
            value.find_first_not_of("0123456789") != std::string_view::npos)
          return out;
        length = size_t(std::stoul(std::string(value)));
        if (*length > 65536) return out;
      } else if (n == "transfer-encoding") {
        if (chunked || value != "chunked") return out;
        chunked = true;
      }
    }
    if (hosts != 1 || (length && chunked)) return out;
    if (size_t(start.size() - in.size()) > kHeaderLimit) return out;
    if (chunked) {
      if (!take_chunked(in)) return out;
    } else if (length) {
      if (in.size() < *length) return out;
      in.remove_prefix(*length);
    }
    ++out.requests;
  }
}

// What must be the same whichever way the bytes were split: the final replies' statuses,
// bodies and headers, but for Date and Connection. Connection: close may depend on when the
// end of the input is seen: a body that ends before its Content-Length is noticed at once when
// the bytes arrive whole, but only after the reply's head when they trickle in and the request
// was complete before its end. Whether the connection goes on still shows in the replies that
// follow, which are compared.
std::string fingerprint(const std::vector<fuzz::reply>& replies) {
  std::string f;
  for (const auto& r : replies) {
    if (r.status < 200) continue;
    f += std::to_string(r.status) + "\n";
    for (const auto& h : r.headers)
      if (!kivosh::http::iequals(h.name, "Date") && !kivosh::http::iequals(h.name, "Connection"))
        f.append(h.name).append(": ").append(h.value) += "\n";
    f += r.body + "\n----\n";
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_openssl_before_pool();
  const std::string& root = fuzz::scratch_dir();
  ::setenv("TMPDIR", root.c_str(), 1);  // the exec endpoint's script files
  const std::string ws = root + "/workspace";
  ::mkdir(ws.c_str(), 0755);
  ::mkdir((ws + "/dir").c_str(), 0755);
  fuzz::write_file(ws + "/a.txt", "hello\n");
  fuzz::write_file(ws + "/dir/b.txt", std::string(3000, 'b'));  // longer than a held-back reply
  fuzz::write_file(ws + "/empty", "");
  fuzz::write_file(root + "/secret", "outside\n");
  if (::symlink("a.txt", (ws + "/link").c_str()) != 0 ||
      ::symlink("dir", (ws + "/dirlink").c_str()) != 0 ||
      ::symlink("../secret", (ws + "/out").c_str()) != 0)
    fuzz::fail("cannot create the fixture's links");
  ::mkfifo((ws + "/fifo").c_str(), 0644);
  services[0] = new service(make_service(root, false));
  services[1] = new service(make_service(root, true));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  const size_t nsplit = (flags >> 1) & 7;
  if (size < 1 + nsplit) return 0;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < nsplit; ++i) lengths.push_back(size_t(data[1 + i]) + 1);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1 + nsplit, size - 1 - nsplit);

  const service& s = *services[flags & 1];
  kivosh::http::connection_limits lim{std::chrono::seconds(10), kHeaderLimit};
  const long before = mem::live.load();
  mem::peak.store(before);
  auto ex = fuzz::serve_bytes(s.h, fuzz::split(stream, lengths), lim);
  // What one connection may hold: its buffers within the header limit and a read, an exec
  // body, a digest's read buffer, the frames of its tasks: a fixed amount, and the input a
  // few times over.
  // (The client's copy of the replies is counted too.)
  const long held = mem::peak.load() - before;
  if (held > (1L << 20) + 16 * long(stream.size()) + 3 * long(ex.out.size()))
    fuzz::fail("the connection held " + std::to_string(held) + " bytes", ex.out);
  auto replies = fuzz::parse_replies(ex.out, kHeadMarker);

  size_t finals = 0;
  for (const auto& r : replies) finals += r.status >= 200;
  const plain_prefix plain = count_plain_requests(stream);
  if (finals < plain.requests)
    fuzz::fail(std::to_string(plain.requests) + " complete requests, " + std::to_string(finals) +
                   " replies",
               ex.out);
  if (plain.all && finals != plain.requests)
    fuzz::fail(std::to_string(plain.requests) + " requests, " + std::to_string(finals) + " replies",
               ex.out);

  // The same bytes, one per write (three for a long input, to keep a run short).
  std::vector<size_t> ones(stream.size(), stream.size() <= 2048 ? 1 : 3);
  auto split = fuzz::serve_bytes(s.h, fuzz::split(stream, ones), lim);
  auto split_replies = fuzz::parse_replies(split.out, kHeadMarker);
  if (fingerprint(split_replies) != fingerprint(replies))
    fuzz::fail("a different reply when the request arrives a byte at a time",
               ex.out + "\n==== byte at a time ====\n" + split.out);

  for (const auto& r : replies) {
    switch (r.status) {
      case 100:
      case 200:
      case 307:
      case 400:
      case 401:
      case 404:
      case 405:
      case 417:
      case 431:
      case 501:
        break;
      default:
        fuzz::fail("unexpected status " + std::to_string(r.status), ex.out);
    }
    const auto ct = r.headers.get("Content-Type");
    if (ct && *ct == "application/json") check_json_body(r, ex.out);
    if (ct && *ct == "text/event-stream") check_event_stream(r, ex.out);
    if (r.status == 401 && !r.head &&
        r.body != "{\"error\":\"missing or invalid X-Kivosh-Exec-Key\"}\n")
      fuzz::fail("401 with another body", ex.out);
  }
  return 0;
}
