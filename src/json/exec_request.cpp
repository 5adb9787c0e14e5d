#include "json/exec_request.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "text/unicode.hpp"

namespace kivosh::json {
namespace {

// Nesting allowed in a request body before the decoder gives up.
constexpr std::size_t kMaxDepth = 10000;

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits of a \u escape starting at s[i] ('\\'), or -1.
long escape_value(std::string_view s, size_t i) noexcept {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_value(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Clients serialising text that holds a lone UTF-16 surrogate send it as a \u escape of its
// own. Such a string decodes to U+FFFD in its place, but the parser rejects the escape, so it
// is rewritten beforehand as the escape of U+FFFD: six characters for six, which keeps every
// offset. Returns nothing when the body holds no lone surrogate (the usual case, no copy).
std::optional<std::string> replace_lone_surrogates(std::string_view body) {
  std::optional<std::string> out;
  bool in_string = false;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const long v = escape_value(body, i);
    if (v < 0xD800 || v > 0xDFFF) {
      i += v < 0 ? 2 : 6;  // any other escape: backslash and its letter, or \uhhhh
      continue;
    }
    const long next = escape_value(body, i + 6);
    if (v <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;  // a proper pair
      continue;
    }
    if (!out) out.emplace(body);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Describing a syntax error. The parser reports only that the text is malformed and where it
// stopped; this scanner walks the text again to say what was expected at the first bad
// character. It runs only on the error path.

std::string char_name(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // A byte is shown as the character of the same number, as a quoted string would show it.
  std::string utf8;
  text::append_utf8(utf8, char32_t(c));
  std::string q = text::quote(utf8);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

class syntax_scanner {
 public:
  explicit syntax_scanner(std::string_view s) : s_(s) {}

  // Whether the last scan stopped at the end of the text.
  bool ran_out() const noexcept { return i_ >= s_.size(); }

  // The description of the first malformed character, or nothing when the text is a
  // complete value or ends before one is found.
  std::optional<std::string> first_error() {
    enum class want { value, value_or_close, key_or_close, key, colon, obj_next, arr_next };
    want state = want::value;
    std::vector<char> stack;
    auto after_value = [&] {
      if (stack.empty()) return false;
      state = stack.back() == '{' ? want::obj_next : want::arr_next;
      return true;
    };
    while (true) {
      while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
      if (i_ == s_.size()) return std::nullopt;
      const char c = s_[i_];
      switch (state) {
        case want::value_or_close:
        case want::value:
          if (state == want::value_or_close && c == ']') {
            ++i_;
            stack.pop_back();
            if (!after_value()) return std::nullopt;
            continue;
          }
          if (c == '{' || c == '[') {
            stack.push_back(c);
            state = c == '{' ? want::key_or_close : want::value_or_close;
            ++i_;
            continue;
          }
          if (c == '"') {
            if (!scan_string()) return error_;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!scan_number()) return error_;
          } else if (c == 't' || c == 'f' || c == 'n') {
            if (!scan_literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return error_;
          } else {
            return fail("looking for beginning of value");
          }
          if (!after_value()) return std::nullopt;
          continue;
        case want::key_or_close:
        case want::key:
          if (state == want::key_or_close && c == '}') {
            ++i_;
            stack.pop_back();
            if (!after_value()) return std::nullopt;
            continue;
          }
          if (c != '"') return fail("looking for beginning of object key string");
          if (!scan_string()) return error_;
          state = want::colon;
          continue;
        case want::colon:
          if (c != ':') return fail("after object key");
          ++i_;
          state = want::value;
          continue;
        case want::obj_next:
        case want::arr_next: {
          const bool obj = state == want::obj_next;
          if (c == ',') {
            ++i_;
            state = obj ? want::key : want::value;
            continue;
          }
          if (c == (obj ? '}' : ']')) {
            ++i_;
            stack.pop_back();
            if (!after_value()) return std::nullopt;
            continue;
          }
          return fail(obj ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

 private:
  std::optional<std::string> fail(std::string_view context) {
    return "invalid character " + char_name(static_cast<unsigned char>(s_[i_])) + " " +
           std::string(context);
  }
  // Each scan leaves i_ after the token and returns true, or records error_ and returns
  // false; running out of text counts as an error without a description.
  bool stop(std::string_view context) {
    if (i_ < s_.size()) error_ = fail(context);
    return false;
  }
  bool at(char lo, char hi) const { return i_ < s_.size() && s_[i_] >= lo && s_[i_] <= hi; }

  bool scan_string() {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return stop("in string literal");
      ++i_;
      if (c != '\\') continue;
      if (i_ == s_.size()) return false;
      const char e = s_[i_];
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ == s_.size()) return false;
          if (hex_value(s_[i_]) < 0) return stop("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
        return stop("in string escape code");
      ++i_;
    }
    return false;
  }

  bool scan_number() {
    if (s_[i_] == '-') {
      ++i_;
      if (!at('0', '9')) return stop("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (at('0', '9')) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!at('0', '9')) return stop("after decimal point in numeric literal");
      while (at('0', '9')) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!at('0', '9')) return stop("in exponent of numeric literal");
      while (at('0', '9')) ++i_;
    }
    return i_ < s_.size();  // a number is only complete once something follows it
  }

  bool scan_literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ == s_.size()) return false;
      if (s_[i_] != word[k]) {
        return stop("in literal " + std::string(word) + " (expecting " + char_name(word[k]) + ")");
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::optional<std::string> error_;
};

// ---------------------------------------------------------------------------------------
// Decoding proper: the parser's events, applied to the request's three fields.

enum class field { none, code, language, timeout };

constexpr std::array<std::string_view, 4> kFieldNames = {"", "code", "language", "timeoutSeconds"};

// Case-insensitive equality of a key with a field name as letter case folding sees it: the
// ASCII letters, plus the two non-ASCII characters that fold to ASCII ones (long s to s,
// the Kelvin sign to k).
bool fold_equal(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char want : name) {
    if (i == key.size()) return false;
    const text::decoded d = text::decode_utf8(key, i);
    char32_t c = d.cp;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    const char w = want >= 'A' && want <= 'Z' ? char(want + ('a' - 'A')) : want;
    if (!d.valid || c != char32_t(w)) return false;
    i += d.len;
  }
  return i == key.size();
}

field match_field(std::string_view key) {
  for (size_t f = 1; f < kFieldNames.size(); ++f)
    if (key == kFieldNames[f]) return field(f);
  for (size_t f = 1; f < kFieldNames.size(); ++f)
    if (fold_equal(key, kFieldNames[f])) return field(f);
  return field::none;
}

class request_handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  execRequest req;
  std::optional<std::string> semantic_error;  // the first one in document order

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ == 0) {
      top_object_ = true;
    } else {
      mismatch("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    mismatch("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (at_member()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (!at_member()) return true;
    key_.append(s.data(), s.size());
    field_ = match_field(key_);
    if (field_ == field::none) note("json: unknown field " + text::quote(key_));
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    string_piece(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    string_piece(s);
    if (!in_string_) mismatch("string");  // not a string field: nothing was collected
    in_string_ = false;
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return number_end(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number_end(s); }
  bool on_double(double, string_view s, error_code&) { return number_end(s); }

  bool on_bool(bool, error_code&) {
    mismatch("bool");
    return true;
  }
  bool on_null(error_code&) { return true; }  // leaves the field as it was

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // A number whose text the parser refused to convert; treated as any other number.
  void number(std::string_view text) {
    if (at_value() && field_ == field::timeout) {
      std::int64_t v = 0;
      const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
        req.TimeoutSeconds = v;
        return;
      }
      note("json: cannot unmarshal number " + std::string(text) +
           " into field execRequest.timeoutSeconds of type int64");
      return;
    }
    mismatch("number");
  }

 private:
  // Inside the top-level object, between its members: a key names a field.
  bool at_member() const noexcept { return depth_ == 1 && top_object_; }
  // At the top-level value or at a member's value; anything deeper lies inside a value that
  // has already been refused.
  bool at_value() const noexcept { return depth_ == 0 || at_member(); }

  void note(std::string text) {
    if (!semantic_error) semantic_error = std::move(text);
  }

  // A value of the JSON type `kind` where it does not belong.
  void mismatch(std::string_view kind) {
    if (depth_ == 0) {
      note("json: cannot unmarshal " + std::string(kind) + " into value of type execRequest");
      return;
    }
    if (!at_member() || field_ == field::none) return;  // deeper, or an unknown field's value
    const bool text_field = field_ != field::timeout;
    note("json: cannot unmarshal " + std::string(kind) + " into field execRequest." +
         std::string(kFieldNames[size_t(field_)]) + " of type " +
         (text_field ? "string" : "int64"));
  }

  void string_piece(string_view s) {
    if (!at_member() || (field_ != field::code && field_ != field::language)) return;
    std::string& target = field_ == field::code ? req.Code : req.Language;
    if (!in_string_) {
      target.clear();  // a later key for the same field replaces the earlier value
      in_string_ = true;
    }
    target.append(s.data(), s.size());
  }

  bool number_end(string_view s) {
    number_.append(s.data(), s.size());
    number(number_);
    number_.clear();
    return true;
  }

  std::size_t depth_ = 0;
  bool top_object_ = false;
  field field_ = field::none;
  bool in_string_ = false;  // collecting a string value into a field
  std::string key_;
  std::string number_;
};

bool is_number_char(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

sys::result<execRequest> decode_exec_request(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && is_blank(body[start])) ++start;
  if (start == body.size()) return sys::fail("EOF", sys::error_kind::eof);

  std::optional<std::string> patched = replace_lone_surrogates(body);
  const std::string_view text = patched ? std::string_view(*patched) : body;

  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // strings keep the bytes exactly as sent
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<request_handler> parser(opt);
  boost::json::error_code ec;
  // With more = false the parser stops after the first complete value and leaves the rest.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  request_handler& h = parser.handler();

  if (ec == boost::json::error::incomplete)
    return sys::fail("unexpected EOF", sys::error_kind::unexpected_eof);
  if (ec == boost::json::error::too_deep) return sys::fail("exceeded max depth");
  if (ec == boost::json::error::exponent_overflow) {
    // Well-formed JSON, only beyond what the parser converts: a number like any other,
    // which no field accepts.
    size_t b = std::min(used, text.size());
    size_t e = b;
    while (b > 0 && is_number_char(text[b - 1])) --b;
    while (e < text.size() && is_number_char(text[e])) ++e;
    h.number(text.substr(b, e - b));
    if (h.semantic_error) return sys::fail(*h.semantic_error);
    return sys::fail("number " + std::string(text.substr(b, e - b)) + " out of range");
  }
  if (ec) {
    syntax_scanner scanner(text);
    if (std::optional<std::string> what = scanner.first_error()) return sys::fail(*what);
    // The text ended where the parser wanted more than it could still get ("1." or "1e+"
    // at the end): a cut body, which it reports as a syntax error rather than as incomplete.
    if (scanner.ran_out()) return sys::fail("unexpected EOF", sys::error_kind::unexpected_eof);
    return sys::fail("invalid JSON: " + ec.message());
  }
  if (h.semantic_error) return sys::fail(*h.semantic_error);
  return std::move(h.req);
}

}  // namespace kivosh::json
