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
// service uses.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstring>
#include <memory>

#include "loopback.hpp"
#include "service/server.hpp"

namespace {

constexpr std::string_view kHeadMarker = "X-Fuzz-Head";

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
  auto real = s.srv->handler();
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
  // A small header limit, so that the 431 paths are in reach of small inputs.
  kivosh::http::connection_limits lim{std::chrono::seconds(10), 2048};
  auto ex = fuzz::serve_bytes(s.h, fuzz::split(stream, lengths), lim);
  auto replies = fuzz::parse_replies(ex.out, kHeadMarker);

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
