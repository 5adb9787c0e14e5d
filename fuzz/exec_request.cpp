// The POST /exec body decoder against its contract, with Boost.JSON's value parser as the
// independent reading of the same first JSON value:
//   - a body of white space only fails with "EOF";
//   - when the first value is a complete object (or null) whose members all map to a field
//     (exactly, else ignoring letter case) with the field's type (strings; a whole number in
//     the int64 range), decoding succeeds with the last non-null value of each field; any
//     other first value fails;
//   - whatever follows the first value is not looked at;
//   - a body cut inside its first value fails with "unexpected EOF".
#include "json/exec_request.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "\nFUZZ INVARIANT BROKEN: %.*s\ninput (%zu bytes): %.*s\n", int(what.size()),
               what.data(), input.size(), int(std::min<size_t>(input.size(), 4096)), input.data());
  std::abort();
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decodes one UTF-8 character (no overlongs, surrogates or values above U+10FFFF).
std::optional<std::pair<char32_t, size_t>> utf8_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t(c), size_t(1)};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, n};
}

// Letter case folding as the decoder's contract has it for these field names: ASCII letters,
// plus the long s (U+017F) for "s" and the Kelvin sign (U+212A) for "k".
bool fold_equal(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    auto d = utf8_at(key, i);
    if (!d) return false;
    char32_t c = d->first;
    if (c >= 'A' && c <= 'Z') c += 32;
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    char w = (want >= 'A' && want <= 'Z') ? char(want + 32) : want;
    if (c != char32_t(w)) return false;
    i += d->second;
  }
  return i == key.size();
}

int field_of(std::string_view key) {
  static constexpr std::string_view names[] = {"code", "language", "timeoutSeconds"};
  for (int f = 0; f < 3; ++f)
    if (key == names[f]) return f;
  for (int f = 0; f < 3; ++f)
    if (fold_equal(key, names[f])) return f;
  return -1;
}

// Whether the body holds a \u escape of a UTF-16 surrogate: Boost.JSON refuses a lone one,
// the decoder reads it as U+FFFD, so such bodies are not compared.
bool has_surrogate_escape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 1)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

// Counts the members of a top-level object as written, duplicates included.
struct member_counter {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  size_t depth = 0, keys = 0;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return ++depth, true; }
  bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_array_begin(ec_t&) { return ++depth, true; }
  bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return keys += depth == 1, true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

size_t top_level_keys(std::string_view body, const boost::json::parse_options& opt) {
  boost::json::basic_parser<member_counter> p(opt);
  boost::system::error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  return p.handler().keys;
}

struct expectation {
  bool ok = false;
  kivosh::execRequest req;
  size_t end = 0;          // where the first value ends
  bool comparable = true;  // false: duplicate keys, which the value parser merges
};

// The independent reading: nullopt when Boost.JSON finds no complete first value.
std::optional<expectation> expected_result(std::string_view body) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  size_t used = p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  expectation e;
  e.end = used;  // the parser also takes the blanks after a complete value
  while (e.end > 0 && blank(body[e.end - 1])) --e.end;
  boost::json::value v = p.release();
  if (v.is_null()) {
    e.ok = true;
    return e;
  }
  if (!v.is_object()) return e;
  // Duplicate keys: the value parser keeps one member per key, the decoder reads every one
  // in order (a null or a wrong type among them matters). Not compared.
  if (top_level_keys(body, opt) != v.as_object().size()) {
    e.comparable = false;
    return e;
  }
  for (const auto& m : v.as_object()) {
    // Spellings that differ only in letter case are separate members, in body order.
    int f = field_of(std::string_view(m.key().data(), m.key().size()));
    if (f < 0) return e;
    const auto& val = m.value();
    if (val.is_null()) continue;
    if (f < 2) {
      if (!val.is_string()) return e;
      std::string s(val.as_string().data(), val.as_string().size());
      (f == 0 ? e.req.Code : e.req.Language) = std::move(s);
    } else {
      if (!val.is_int64() && !val.is_uint64() && !val.is_double()) return e;
      if (!val.is_int64()) return e;  // a fraction, an exponent, or beyond int64
      e.req.TimeoutSeconds = val.as_int64();
    }
  }
  e.ok = true;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = kivosh::json::decode_exec_request(body);

  size_t start = 0;
  while (start < body.size() && blank(body[start])) ++start;
  if (start == body.size()) {
    if (got || got.error().text != "EOF") fail("blank body did not give \"EOF\"", body);
    return 0;
  }
  if (!got && got.error().text.empty()) fail("failure without a description", body);
  if (has_surrogate_escape(body)) return 0;

  auto want = expected_result(body);
  if (!want) {
    if (got) fail("decoded a body without a complete first JSON value", body);
    return 0;
  }
  if (!want->comparable) return 0;
  if (want->ok != bool(got)) {
    fail(got ? "decoded a body that breaks the contract" : "refused a body that keeps the contract",
         body);
  }
  if (got) {
    if (got->Code != want->req.Code || got->Language != want->req.Language ||
        got->TimeoutSeconds != want->req.TimeoutSeconds)
      fail("decoded fields differ from the JSON value", body);
  }

  // Nothing after the first value matters.
  std::string longer(body.substr(0, want->end));
  longer += "}{\"x\":[";
  auto again = kivosh::json::decode_exec_request(longer);
  if (bool(again) != bool(got) ||
      (got && (again->Code != got->Code || again->Language != got->Language ||
               again->TimeoutSeconds != got->TimeoutSeconds)))
    fail("text after the first value changed the result", body);
  if (!got && again.error().text != got.error().text)
    fail("text after the first value changed the error", body);

  // Cut inside the first value: "unexpected EOF". A top-level number or literal may be cut
  // into a shorter complete one, so only containers and strings are cut.
  const char first = body[start];
  if ((first == '{' || first == '[' || first == '"') && want->end > start + 1) {
    size_t cut = start + 1 + (size * 7919) % (want->end - start - 1);
    auto cut_res = kivosh::json::decode_exec_request(body.substr(0, cut));
    if (cut_res || cut_res.error().text != "unexpected EOF")
      fail("a body cut inside its value did not give \"unexpected EOF\"", body);
  }
  return 0;
}
