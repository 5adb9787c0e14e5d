/*
 * Dispatches a request to the first registered route whose method and path fit, and writes the
 * reply itself when none does. A pattern is split once, at registration, into literal segments and
 * an optional trailing wildcard, and serving walks these in registration order. A path that
 * differs from its cleaned form is answered with a redirect, so handlers are only reached through
 * clean paths. A miss ends in 405 when the path fits some route, otherwise in 404.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/uri.hpp"

namespace kivosh::http {

namespace {

// Quotes are escaped too because the result is placed inside a quoted href attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A Location value must stay one header line of URL characters; escapes already in the
// path are kept as sent.
std::string location_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps those from 0x80 up valid as indexes into kHex: 0xC3 gives 12
  // and 3, hence "%C3".
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

task<> write_error(response& w, int status, std::string_view text) {
  // A length set earlier would describe a different body from the one written below.
  w.header().erase("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(text);
  body += '\n';
  co_await w.write(body);
}

void router::handle(std::string_view pattern, handler h) {
  route rt;
  size_t sp = pattern.find(' ');
  rt.method.assign(pattern.substr(0, sp));
  std::string_view path = pattern.substr(sp + 1);
  path.remove_prefix(1);  // leading "/"
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg.size() > 5 && seg.front() == '{' && seg.ends_with("...}")) {
      // Five characters are not part of the name, the braces and three dots: "{path...}" has 9, so
      // 4 are taken from index 1, "path". Anything after the wildcard is ignored.
      rt.wildcard.assign(seg.substr(1, seg.size() - 5));
      break;
    }
    rt.segments.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  rt.h = std::move(h);
  // Growing routes_ may move its elements while a suspended serve still refers to one, so
  // registration must be over before requests are served.
  routes_.push_back(std::move(rt));
}

bool router::match_path(const route& rt, std::string_view path, std::string_view* rest) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view p = path.substr(1);
  for (const auto& lit : rt.segments) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    // Segments compare after decoding: "fil%65s" is "files".
    if (seg.find('%') == std::string_view::npos) {
      if (seg != lit) return false;
    } else if (auto d = unescape(seg); !d || *d != lit) {
      return false;
    }
    // Comparing addresses tells whether this is the last literal, so "/a" does not match a route
    // for "/a/b".
    if (slash == std::string_view::npos) {
      // The path ends here: only a route without a wildcard ends here too.
      return rt.wildcard.empty() && &lit == &rt.segments.back();
    }
    p.remove_prefix(slash + 1);
  }
  // Segments remain (possibly one empty one, after a trailing slash).
  if (rt.wildcard.empty()) return false;
  // For literal "files" plus a wildcard, "/files/a/b" leaves "a/b" and "/files/" leaves an empty
  // rest, while "/files" has already failed above.
  if (rest) *rest = p;
  return true;
}

task<> router::serve(request& r, response& w) const {
  if (r.path() == "*") {
    if (r.version() >= 11) w.header().set("Connection", "close");
    w.write_header(400);
    co_return;
  }
  std::string clean = clean_path(r.path());
  if (clean != r.path()) {
    std::string loc = location_escape(clean);
    if (r.has_query() && !r.query().empty()) {
      loc += '?';
      loc += r.query();
    }
    w.header().set("Location", loc);
    if (r.method() == "GET" || r.method() == "HEAD")
      w.header().set("Content-Type", "text/html; charset=utf-8");
    // 307 makes the client repeat the same method and body at the new location.
    w.write_header(307);
    if (r.method() == "GET") {
      // The query was appended without location_escape, so it can still hold quotes or angle
      // brackets.
      std::string body = "<a href=\"" + html_escape(loc) + "\">Temporary Redirect</a>.\n\n";
      co_await w.write(body);
    }
    co_return;
  }

  std::string_view method = r.method();
  for (const auto& rt : routes_) {
    // A GET route also takes HEAD, so one registered before a HEAD route for the same path wins.
    if (rt.method != method && !(method == "HEAD" && rt.method == "GET")) continue;
    std::string_view rest;
    if (!match_path(rt, clean, &rest)) continue;
    if (!rt.wildcard.empty()) {
      // The rest is decoded as a whole: an escaped slash becomes part of the value.
      r.set_param(rt.wildcard, unescape(rest).value_or(std::string(rest)));
    }
    co_await rt.h(r, w);
    co_return;
  }

  std::vector<std::string> allowed;
  auto collect = [&](std::string_view p) {
    for (const auto& rt : routes_) {
      if (!match_path(rt, p, nullptr)) continue;
      allowed.push_back(rt.method);
      if (rt.method == "GET") allowed.push_back("HEAD");
    }
  };
  collect(clean);
  // A wildcard route needs the slash after its literals, so this second pass lets "/files" count
  // as known to it.
  if (clean.back() != '/') collect(clean + "/");
  if (allowed.empty()) {
    co_await write_error(w, 404, "404 page not found");
    co_return;
  }
  // unique drops only adjacent duplicates, hence the sort; HEAD can come from both a GET and a
  // HEAD route.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().set("Allow", allow);
  co_await write_error(w, 405, "Method Not Allowed");
}

}  // namespace kivosh::http
