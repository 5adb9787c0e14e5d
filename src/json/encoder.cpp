#include "json/encoder.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "text/unicode.hpp"

namespace kivosh::json {
namespace {

// What to do with one byte. Bytes below 0x80 are classified completely by the table; a byte
// from 0x80 up starts a sequence that must be validated (and U+2028/U+2029 escaped).
enum : unsigned char {
  kCopy = 0,   // written unchanged
  kShort,      // a backslash and the letter kept in the letter table
  kUnicode,    // \u00hh
  kMultiByte,  // start of a multi-byte sequence (or an invalid byte)
};

// The ASCII characters besides the controls that may need an escape: the two that JSON itself
// escapes, and the three that replies escape for HTML (log lines keep them). The tables and the
// 16-byte prefilter below are built from these lists alone.
constexpr char kJsonSpecial[] = {'"', '\\'};
constexpr char kHtmlSensitive[] = {'<', '>', '&'};

struct escape_table {
  std::array<unsigned char, 256> action{};
  std::array<char, 128> letter{};
};

constexpr escape_table make_table(bool log) {
  escape_table t;
  for (int c = 0; c < 0x20; ++c) t.action[c] = kUnicode;
  for (int c = 0x80; c < 0x100; ++c) t.action[c] = kMultiByte;
  auto short_form = [&](unsigned char c, char letter) {
    t.action[c] = kShort;
    t.letter[c] = letter;
  };
  for (char c : kJsonSpecial) short_form(static_cast<unsigned char>(c), c);
  short_form('\n', 'n');
  short_form('\r', 'r');
  short_form('\t', 't');
  if (!log) {
    // Replies may be embedded in HTML: its sensitive characters never appear raw.
    short_form('\b', 'b');
    short_form('\f', 'f');
    for (char c : kHtmlSensitive) t.action[static_cast<unsigned char>(c)] = kUnicode;
  }
  return t;
}

constexpr escape_table kReplyTable = make_table(false);
constexpr escape_table kLogTable = make_table(true);
constexpr char kHex[] = "0123456789abcdef";

// The length of a well-formed two- or three-byte sequence at p[i] that is written unchanged,
// or 0 when the general decoder must decide (four-byte forms, the ranges that exclude
// overlong forms and surrogates, U+2028/U+2029, invalid bytes). Inline because text in
// non-Latin scripts goes through here once per character.
inline size_t plain_sequence(const unsigned char* p, size_t i, size_t n) noexcept {
  const unsigned char b0 = p[i];
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 < 0xE1 || b0 > 0xEF || b0 == 0xED || !cont(1) || !cont(2)) return 0;
  if (b0 == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return 0;
  return 3;
}

// The first byte from i on that the table does not copy unchanged (or n). Program output is
// mostly plain ASCII: it is scanned 16 bytes at a time for any byte that might need work in
// either table, and the flagged ones are then asked of the table itself.
inline size_t skip_copied(const unsigned char* p, size_t i, size_t n,
                          const escape_table& t) noexcept {
#ifdef __SSE2__
  static_assert(std::size(kJsonSpecial) == 2 && std::size(kHtmlSensitive) == 3,
                "the prefilter compares against each special character");
  const __m128i space = _mm_set1_epi8(0x20), s0 = _mm_set1_epi8(kJsonSpecial[0]),
                s1 = _mm_set1_epi8(kJsonSpecial[1]), h0 = _mm_set1_epi8(kHtmlSensitive[0]),
                h1 = _mm_set1_epi8(kHtmlSensitive[1]), h2 = _mm_set1_epi8(kHtmlSensitive[2]);
  for (;;) {
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Signed, bytes from 0x80 up compare below the space too: control bytes and the
      // starts of multi-byte sequences in one test.
      __m128i hit = _mm_cmplt_epi8(v, space);
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1)));
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, h0), _mm_cmpeq_epi8(v, h1)));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, h2));
      if (const int mask = _mm_movemask_epi8(hit)) {
        i += size_t(__builtin_ctz(unsigned(mask)));
        break;
      }
    }
    if (i + 16 > n) break;
    if (t.action[p[i]] != kCopy) return i;
    ++i;  // flagged, but copied by this table ('<' in a log line)
  }
#endif
  while (i < n && t.action[p[i]] == kCopy) ++i;
  return i;
}

// The longest escape of one character: \u00hh, \ufffd, \u2028.
constexpr size_t kLongestEscape = 6;
// The most bytes a piece's last sequence may have past the piece: the rest of a four-byte one.
constexpr size_t kPastPiece = 3;

// Escapes s from i up to end into dst and returns how many bytes it wrote; i ends after the
// last character handled, past end when a multi-byte sequence that starts before end ends
// after it. Each byte before end becomes at most kLongestEscape bytes, and such a sequence
// has at most kPastPiece bytes after end, so dst needs that much room. Writing through a pointer
// instead of appending each escape is what keeps escape-heavy output fast.
size_t escape_piece(char* const dst_start, std::string_view s, size_t& pos, const size_t end,
                    const escape_table& t) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  char* dst = dst_start;
  // Local copies: stores through dst may alias anything, which would make the compiler reload
  // the position after every byte written.
  size_t i = pos;
  size_t run = i;  // start of the bytes not yet copied
  auto copy_run = [&] {
    if (i == run) return;  // escapes next to each other: no call for nothing
    std::memcpy(dst, p + run, i - run);
    dst += i - run;
  };
  while (i < end) {
    // Fast path: skip over bytes that are copied unchanged, copied later in one piece. A
    // short run between escapes is walked byte by byte; a long one is scanned in blocks.
    for (const size_t start = i; i < end && t.action[p[i]] == kCopy;) {
      if (++i - start == 16) {
        i = skip_copied(p, i, end, t);
        break;
      }
    }
    if (i == end) break;
    const unsigned char c = p[i];
    const unsigned char action = t.action[c];
    if (action == kMultiByte) {
      const size_t len = plain_sequence(p, i, n);
      if (len != 0) {
        i += len;
        continue;
      }
      const text::decoded d = text::decode_utf8(s, i);
      if (d.valid && d.cp != 0x2028 && d.cp != 0x2029) {
        i += d.len;  // valid UTF-8 stays part of the run
        continue;
      }
      copy_run();
      const char* esc = !d.valid ? "\\ufffd" : d.cp == 0x2028 ? "\\u2028" : "\\u2029";
      std::memcpy(dst, esc, kLongestEscape);
      dst += kLongestEscape;
      i += d.len;
      run = i;
      continue;
    }
    copy_run();
    *dst++ = '\\';
    if (action == kShort) {
      *dst++ = t.letter[c];
    } else {
      const char hex[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(dst, hex, sizeof hex);
      dst += sizeof hex;
    }
    run = ++i;
  }
  copy_run();
  pos = i;
  return size_t(dst - dst_start);
}

void append_escaped_with(std::string& out, std::string_view s, const escape_table& t) {
  // Long text is escaped a piece at a time, so the room set aside for the worst case (every
  // byte an escape) stays small beside the text itself.
  constexpr size_t kPiece = 4096;
  const size_t n = s.size();
  // Escapes are rare in program output: room for the text and one piece's worst case avoids
  // most regrowth.
  out.reserve(out.size() + n + (kLongestEscape - 1) * std::min(n, kPiece) + kPastPiece);
  for (size_t i = 0; i < n;) {
    const size_t end = std::min(n, i + kPiece);
    const size_t room = kLongestEscape * (end - i) + kPastPiece;
    const size_t before = out.size();
    out.resize_and_overwrite(before + room, [&](char* buf, size_t) {
      return before + escape_piece(buf + before, s, i, end, t);
    });
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  append_escaped_with(out, s, kReplyTable);
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped_with(out, s, kReplyTable);
  out += '"';
}

void append_log_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped_with(out, s, kLogTable);
  out += '"';
}

void writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

writer& writer::begin_object() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

writer& writer::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

writer& writer::begin_array() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

writer& writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

writer& writer::key(std::string_view k) {
  sep();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

writer& writer::value(std::string_view s) {
  sep();
  append_string(out_, s);
  return *this;
}

writer& writer::value(std::int64_t v) {
  sep();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

writer& writer::value(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}

writer& writer::value(const std::vector<std::string>& list) {
  begin_array();
  for (const std::string& s : list) value(std::string_view(s));
  return end_array();
}

writer& writer::null() {
  sep();
  out_ += "null";
  return *this;
}

writer& writer::raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}

}  // namespace kivosh::json
