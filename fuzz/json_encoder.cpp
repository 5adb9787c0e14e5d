// The JSON string encoders (replies and events; log lines) on arbitrary bytes:
//   - the output is one JSON string that Boost.JSON parses (UTF-8 checked) back to the input
//     with each byte that is not part of valid UTF-8 replaced by U+FFFD;
//   - only the escapes of the rule set appear, each for the characters it is meant for, and the
//     characters that must be escaped never appear raw.
// Also the writer: any sequence of its operations gives one parseable compact JSON text.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/encoder.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view input, std::string_view out) {
  std::fprintf(stderr, "\nFUZZ INVARIANT BROKEN: %.*s\ninput (%zu bytes)\noutput: %.*s\n",
               int(what.size()), what.data(), input.size(), int(std::min<size_t>(out.size(), 4096)),
               out.data());
  std::abort();
}

// The length of the valid UTF-8 character at s[i], or 0 (overlong forms, surrogates, values
// above U+10FFFF, truncated sequences and stray bytes are invalid).
size_t valid_len(std::string_view s, size_t i, char32_t* cp_out = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (cp_out) *cp_out = c;
    return 1;
  }
  size_t n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp_out) *cp_out = cp;
  return n;
}

std::string replace_invalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not what the rules write
}

// Checks the escapes and raw characters of an encoded string (quotes included).
void check_form(std::string_view in, std::string_view out, bool log) {
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') fail("not quoted", in, out);
  std::string_view body = out.substr(1, out.size() - 2);
  for (size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      if (i + 1 >= body.size()) fail("dangling backslash", in, out);
      char e = body[i + 1];
      std::string_view simple = log ? "\"\\nrt" : "\"\\bfnrt";
      if (simple.find(e) != std::string_view::npos) {
        i += 2;
        continue;
      }
      if (e != 'u' || i + 6 > body.size()) fail("escape outside the rule set", in, out);
      unsigned v = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        int d = hex(body[k]);
        if (d < 0) fail("\\u escape without four lower-case hex digits", in, out);
        v = v << 4 | unsigned(d);
      }
      bool ok;
      if (v < 0x20) {
        ok = log ? (v != '\n' && v != '\r' && v != '\t')
                 : (v != '\b' && v != '\f' && v != '\n' && v != '\r' && v != '\t');
      } else {
        ok = v == 0x2028 || v == 0x2029 || v == 0xFFFD ||
             (!log && (v == '<' || v == '>' || v == '&'));
      }
      if (!ok) fail("\\u escape for a character that has another form or none", in, out);
      i += 6;
      continue;
    }
    if (c < 0x20 || c == '"') fail("raw control character or quote", in, out);
    if (!log && (c == '<' || c == '>' || c == '&')) fail("raw HTML-sensitive character", in, out);
    if (body.substr(i).starts_with("\xE2\x80\xA8") || body.substr(i).starts_with("\xE2\x80\xA9"))
      fail("raw U+2028 or U+2029", in, out);
    size_t n = valid_len(body, i);
    if (n == 0) fail("invalid UTF-8 in the output", in, out);
    i += n;
  }
}

void check_round_trip(std::string_view in, std::string_view out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);  // rejects invalid UTF-8
  if (ec || !v.is_string()) fail("output is not one JSON string", in, out);
  const auto& s = v.as_string();
  if (std::string_view(s.data(), s.size()) != replace_invalid(in))
    fail("decoded output differs from the input with invalid bytes replaced", in, out);
}

// Drives the writer with the input as a program: each byte picks an operation.
void check_writer(std::string_view in) {
  kivosh::json::writer w;
  int depth = 0;
  std::string stack;        // 'o' or 'a' per open container
  bool want_value = false;  // a key was written
  size_t i = 0;
  auto text = [&] {
    size_t n = i < in.size() ? static_cast<unsigned char>(in[i++]) % 8 : 0;
    std::string_view t = in.substr(std::min(i, in.size()), n);
    i += t.size();
    return t;
  };
  w.begin_object();
  stack = "o";
  depth = 1;
  while (i < in.size() && depth > 0) {
    unsigned op = static_cast<unsigned char>(in[i++]) % 9;
    bool in_obj = stack.back() == 'o';
    if (in_obj && !want_value) {
      if (op % 3 == 0) {
        w.end_object();
        stack.pop_back();
        --depth;
      } else {
        w.key(text());
        want_value = true;
      }
      continue;
    }
    want_value = false;
    switch (op) {
      case 0:
        w.value(text());
        break;
      case 1:
        w.value(std::int64_t{static_cast<signed char>(i < in.size() ? in[i] : 0)} *
                std::int64_t{1234567891011});
        break;
      case 2:
        w.value(i % 2 == 0);
        break;
      case 3:
        w.null();
        break;
      case 4:
        w.value(std::vector<std::string>{std::string(text()), std::string(text())});
        break;
      case 5:
        if (depth < 32) {
          w.begin_object();
          stack += 'o';
          ++depth;
        } else {
          w.null();
        }
        break;
      case 6:
        if (depth < 32) {
          w.begin_array();
          stack += 'a';
          ++depth;
        } else {
          w.null();
        }
        break;
      case 7:
        w.raw("[1,{\"a\":null}]");
        break;
      default:
        if (!in_obj) {
          w.end_array();
          stack.pop_back();
          --depth;
        } else {
          w.value(text());
        }
    }
  }
  while (depth > 0) {
    if (stack.back() == 'o') {
      if (want_value) w.null();
      want_value = false;
      w.end_object();
    } else {
      w.end_array();
    }
    stack.pop_back();
    --depth;
  }
  boost::system::error_code ec;
  boost::json::parse_options deep;
  deep.max_depth = 64;
  boost::json::parse(w.str(), ec, {}, deep);
  if (ec) fail("the writer's text is not JSON", in, w.str());
  if (w.str().find_first_of(" \n") != std::string::npos) {
    // Blanks may only come from string contents; a parse and re-check of every token would
    // repeat the encoder, so only line breaks are ruled out (strings escape them).
    if (w.str().find('\n') != std::string::npos) fail("line break in compact text", in, w.str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string out;
  kivosh::json::append_string(out, in);
  check_form(in, out, false);
  check_round_trip(in, out);

  std::string escaped = "\"";
  kivosh::json::append_escaped(escaped, in);
  escaped += '"';
  if (escaped != out) fail("append_escaped differs from append_string", in, escaped);

  std::string log;
  kivosh::json::append_log_string(log, in);
  check_form(in, log, true);
  check_round_trip(in, log);

  check_writer(in);
  return 0;
}
