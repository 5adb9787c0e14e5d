/*
 * Splits a request target into path and query, decodes percent-escapes and cleans paths purely as
 * text. parse_target drops any scheme and authority, cuts the query at the first "?" and only then
 * decodes the path, so an escaped "%3F" stays in the path. It does not call clean_path, so its
 * paths may still hold "..", "." or repeated slashes.
 */
#include "http/uri.hpp"

namespace kivosh::http {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool is_scheme_char(char c, bool first) noexcept {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Path.Clean without the trailing-slash rule: the result never ends in "/" unless it is "/".
std::string clean_rooted(std::string_view p) {
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > 1) {
        // Cuts the last segment: "/a/b" has its last slash at 2 and becomes "/a", while "/a" has
        // it at 0 and keeps one character, "/". At the root, ".." is dropped.
        size_t k = out.rfind('/', out.size() - 1);
        out.resize(k == 0 ? 1 : k);
      }
      continue;
    }
    if (out.size() > 1) out += '/';
    out.append(seg);
  }
  return out;
}

}  // namespace

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, so i + 2 reaches the end and it is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<target_parts> parse_target(std::string_view t) {
  target_parts parts;
  if (t == "*") {
    parts.path = parts.decoded_path = "*";
    return parts;
  }
  std::string_view rest = t;
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t i = 0;
    while (i < rest.size() && is_scheme_char(rest[i], i == 0)) ++i;
    if (i == 0 || i >= rest.size() || rest.substr(i, 3) != "://") return std::nullopt;
    rest.remove_prefix(i + 3);
    size_t end = rest.find_first_of("/?");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Tells "/p?" from "/p", as the query is empty in both.
    parts.has_query = true;
    parts.query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = unescape(rest);
  if (!decoded) return std::nullopt;
  parts.path.assign(rest);
  parts.decoded_path = std::move(*decoded);
  return parts;
}

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = clean_rooted(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace kivosh::http
