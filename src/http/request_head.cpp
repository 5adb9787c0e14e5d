#include "http/request_head.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "http/uri.hpp"

namespace kivosh::http {

namespace beast = boost::beast;

namespace {

bool is_token_char(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Visible characters and bytes from 0x80 up, as a request target may hold.
bool is_target_char(unsigned char c) noexcept {
  return c > 0x20 && c != 0x7f;
}

}  // namespace

bool head_scanner::request_line_ok(std::string_view in) noexcept {
  static constexpr std::string_view kVersion = "HTTP/";
  enum { method, target, version, major, dot, minor, line_end, done };
  for (; checked_ < in.size() && part_ != done; ++checked_) {
    const auto c = static_cast<unsigned char>(in[checked_]);
    switch (part_) {
      case method:
        if (c == ' ' && part_len_ > 0) {
          part_ = target;
          part_len_ = 0;
        } else if (is_token_char(c)) {
          ++part_len_;
        } else {
          return false;
        }
        break;
      case target:
        if (c == ' ' && part_len_ > 0) {
          part_ = version;
          part_len_ = 0;
        } else if (is_target_char(c)) {
          ++part_len_;
        } else {
          return false;
        }
        break;
      case version:
        if (c != static_cast<unsigned char>(kVersion[part_len_])) return false;
        if (++part_len_ == kVersion.size()) part_ = major;
        break;
      case major:
        if (c != '1') return false;  // HTTP/1.0 and HTTP/1.1 only
        part_ = dot;
        break;
      case dot:
        if (c != '.') return false;
        part_ = minor;
        break;
      case minor:
        if (c != '0' && c != '1') return false;
        part_ = line_end;
        part_len_ = 0;
        break;
      case line_end:
        if (c == '\n') {
          part_ = done;
        } else if (c != '\r' || part_len_++ > 0) {
          return false;
        }
        break;
    }
  }
  return true;
}

bool head_scanner::header_line_ok(std::string_view line) noexcept {
  if (line.front() == ' ' || line.front() == '\t') return true;  // continues the line before
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!is_token_char(static_cast<unsigned char>(line[i]))) return false;
  return true;
}

head_scanner::state head_scanner::scan(std::string_view received) noexcept {
  // Whatever lies beyond the limit is never judged: the block is too large there, however
  // its bytes were split into reads (an invalid line found in one large read must not win
  // over the limit that smaller reads would have reached first).
  if (line_start_ == 0 && !request_line_ok(received.substr(0, limit_))) return state::bad;
  const char* d = received.data();
  while (pos_ < received.size()) {
    const void* hit = std::memchr(d + pos_, '\n', received.size() - pos_);
    if (!hit) {
      pos_ = received.size();
      break;
    }
    const size_t nl = size_t(static_cast<const char*>(hit) - d);
    if (nl >= limit_) return state::too_large;
    const bool cr = nl > line_start_ && d[nl - 1] == '\r';
    if (!cr) bare_lf_ = true;
    const size_t line_len = nl - line_start_ - (cr ? 1 : 0);
    pos_ = nl + 1;
    if (line_len == 0 && line_start_ > 0) {
      end_ = pos_;
      return end_ > limit_ ? state::too_large : state::done;
    }
    if (line_start_ > 0 && !header_line_ok(received.substr(line_start_, line_len)))
      return state::bad;
    line_start_ = pos_;
  }
  return received.size() > limit_ ? state::too_large : state::more;
}

namespace {

// Beast's parser for the request line and the fields; the fields go to our own container
// (Beast's cannot hold a value of 64 KiB or more and throws). It never sees a body.
class head_parser : public beast::http::basic_parser<true> {
 public:
  explicit head_parser(request_head& out) : out_(out) {}

 private:
  using error_code = beast::error_code;
  using string_view = beast::string_view;

  void on_request_impl(beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    out_.version = unsigned(version);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field, string_view name, string_view value,
                     error_code&) override {
    out_.headers.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view b, error_code&) override { return b.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view b, error_code&) override {
    return b.size();
  }
  void on_finish_impl(error_code&) override {}

  request_head& out_;
};

// Characters a Host value may hold (a host name or address, a port, IPv6 brackets).
bool valid_host(std::string_view h) {
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=:@[]%").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The block with every bare LF widened to CR LF, the only line end the parser takes.
std::string with_crlf(std::string_view block) {
  std::string out;
  out.reserve(block.size() + block.size() / 16 + 2);
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) out += '\r';
    out += block[i];
  }
  return out;
}

}  // namespace

constexpr std::unexpected<refusal> kBad{refusal::bad_request};

std::expected<void, refusal> parse_head(std::string_view block, bool bare_lf, request_head& out) {
  out = request_head{};
  std::string widened;
  if (bare_lf) {
    widened = with_crlf(block);
    block = widened;
  }
  head_parser p(out);
  p.header_limit(std::uint32_t(std::min<size_t>(block.size() + 1, UINT32_MAX)));
  p.body_limit(boost::none);
  beast::error_code ec;
  const size_t used = p.put(boost::asio::buffer(block.data(), block.size()), ec);
  if (ec || used != block.size() || !p.is_header_done()) return kBad;

  auto parts = parse_target(out.target);
  if (!parts) return kBad;
  if (parts->path == "*" && out.method == "CONNECT") return kBad;
  out.path = std::move(parts->path);
  out.decoded_path = std::move(parts->decoded_path);
  out.query = std::move(parts->query);
  out.has_query = parts->has_query;

  const size_t hosts = out.headers.count("Host");
  if (out.version >= 11 ? hosts != 1 : hosts > 1) return kBad;
  if (auto host = out.headers.get("Host"); host && !valid_host(*host)) return kBad;

  // A body whose length cannot be told (chunked not last) is refused outright: passing such
  // a request on would let its body be read as the next request.
  if (auto te = out.headers.get("Transfer-Encoding")) {
    std::string_view v = trim_ows(*te);
    const size_t comma = v.rfind(',');
    const std::string_view last =
        trim_ows(v.substr(comma == std::string_view::npos ? 0 : comma + 1));
    if (!iequals(last, "chunked")) return kBad;
    if (comma != std::string_view::npos) return std::unexpected(refusal::not_implemented);
  }

  out.keep_alive = p.keep_alive();
  if (p.chunked()) {
    out.body = body_framing::chunked;
  } else if (auto n = p.content_length(); n && *n > 0) {
    out.body = body_framing::length;
    out.length = *n;
  }
  return {};
}

}  // namespace kivosh::http
