// Request targets, path cleaning and route matching.
//
// Input: one byte that picks the method, then the request target.
//
// Pure checks on any bytes: the cleaned path starts with "/", has no empty, "." or ".."
// segment, keeps a trailing slash exactly when the rules say so, equals a plain stack-based
// cleaning, and cleaning it again changes nothing; a parsed target's decoded path is its path
// percent-decoded. Then the target goes to a real router with the service's route patterns,
// through a real connection, and its answer must be the one a simple model of the rules
// predicts: the 400 for a malformed target or "*", the 307 to the cleaned path, the route and
// wildcard value chosen, or 405 with its Allow list, or 404.
#include "http/router.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/uri.hpp"
#include "loopback.hpp"

namespace {

namespace http = kivosh::http;

constexpr std::string_view kHeadMarker = "X-Fuzz-Head";
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "DELETE", "OPTIONS", "get", "PUT"};

struct route_def {
  std::string_view pattern, method;
};
// The service's route table (front/handler.cpp).
constexpr route_def kRoutes[] = {
    {"GET /healthz", "GET"}, {"GET /version", "GET"},         {"POST /exec", "POST"},
    {"GET /files", "GET"},   {"GET /files/{path...}", "GET"},
};

int called_route = -1;
std::string called_param;

http::handler* handler_ptr;

void check(bool ok, std::string_view what, std::string_view detail) {
  if (!ok) fuzz::fail(what, detail);
}

// Cleaning by the rules, written as a stack of segments.
std::string model_clean(std::string_view p) {
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out = "/";
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k) out += '/';
    out += stack[k];
  }
  if (!p.empty() && p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string model_location(std::string_view clean) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : clean) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(char(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Which route's path matches the clean path; fills the raw wildcard rest.
std::vector<int> model_path_matches(std::string_view clean, std::string* rest) {
  std::vector<int> out;
  std::string_view p = clean.substr(1);
  size_t slash = p.find('/');
  std::string first = http::unescape(p.substr(0, slash)).value_or("\x01");
  if (slash == std::string_view::npos) {
    if (first == "healthz") out.push_back(0);
    if (first == "version") out.push_back(1);
    if (first == "exec") out.push_back(2);
    if (first == "files") out.push_back(3);
  } else if (first == "files") {
    out.push_back(4);
    if (rest) *rest = std::string(p.substr(slash + 1));
  }
  return out;
}

void check_pure(std::string_view target) {
  std::string c = http::clean_path(target);
  check(!c.empty() && c.front() == '/', "cleaned path does not start with /", target);
  check(http::clean_path(c) == c, "cleaning is not idempotent", target);
  check(c.find("//") == std::string::npos, "cleaned path holds //", target);
  check(c == model_clean(target), "cleaning differs from the stack model", target);
  for (std::string_view seg : {std::string_view("/./"), std::string_view("/../")})
    check((c + "/").find(seg) == std::string::npos, "cleaned path keeps . or ..", target);

  auto parts = http::parse_target(target);
  if (parts && parts->path != "*") {
    auto dec = http::unescape(parts->path);
    check(dec && *dec == parts->decoded_path, "decoded path is not the path decoded", target);
    check(parts->path.find('?') == std::string::npos, "path holds the query", target);
  }
}

bool sendable(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto r = std::make_shared<http::router>();
  for (int i = 0; i < int(std::size(kRoutes)); ++i) {
    r->handle(kRoutes[i].pattern, [i](http::request& req, http::response& w) -> http::task<> {
      called_route = i;
      called_param = std::string(req.param("path"));
      w.write_header(200);
      co_await w.write("routed\n");
    });
  }
  handler_ptr = new http::handler([r](http::request& req, http::response& w) -> http::task<> {
    if (req.method() == "HEAD") w.header().set(kHeadMarker, "1");
    co_await r->serve(req, w);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_pure(target);
  if (!sendable(target)) return 0;

  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";
  called_route = -1;
  called_param.clear();
  http::connection_limits lim{std::chrono::seconds(10), 1 << 20};
  auto ex = fuzz::serve_bytes(*handler_ptr, {req}, lim);
  auto replies = fuzz::parse_replies(ex.out, kHeadMarker);
  check(replies.size() == 1, "not exactly one reply", ex.out);
  const fuzz::reply& r = replies[0];

  auto parts = http::parse_target(target);
  if (!parts) {
    check(r.status == 400, "a malformed target was not refused with 400", ex.out);
    return 0;
  }
  if (parts->path == "*") {
    check(r.status == (method == "OPTIONS" ? 200 : 400), "wrong answer to the target *", ex.out);
    return 0;
  }
  const std::string clean = model_clean(parts->path);
  if (clean != parts->path) {
    check(r.status == 307, "unclean path not redirected", ex.out);
    std::string loc = model_location(clean);
    if (parts->has_query && !parts->query.empty()) loc += "?" + parts->query;
    const auto got = r.headers.get("Location");
    check(got && *got == loc, "wrong Location", ex.out);
    check(called_route == -1, "redirect called a handler", ex.out);
    return 0;
  }
  std::string rest;
  auto matches = model_path_matches(clean, &rest);
  for (int m : matches) {
    std::string_view rm = kRoutes[m].method;
    if (method == rm || (method == "HEAD" && rm == "GET")) {
      check(r.status == 200 && called_route == m, "request not routed to its route", ex.out);
      if (m == 4) {
        auto v = http::unescape(rest);
        check(v && *v == called_param, "wrong wildcard value", ex.out);
      }
      return 0;
    }
  }
  check(called_route == -1, "a handler was called for a path and method of no route", ex.out);
  std::vector<std::string> allowed;
  auto collect = [&](std::string_view p) {
    for (int m : model_path_matches(p, nullptr)) {
      allowed.emplace_back(kRoutes[m].method);
      if (kRoutes[m].method == "GET") allowed.emplace_back("HEAD");
    }
  };
  collect(clean);
  if (clean.back() != '/') collect(clean + "/");
  if (allowed.empty()) {
    check(r.status == 404, "expected 404", ex.out);
    if (!r.head) check(r.body == "404 page not found\n", "wrong 404 body", ex.out);
    return 0;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
  check(r.status == 405, "expected 405", ex.out);
  const auto got = r.headers.get("Allow");
  check(got && *got == allow, "wrong Allow", ex.out);
  return 0;
}
