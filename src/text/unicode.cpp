/*
 * Decodes, checks, trims, lower-cases and quotes UTF-8 text. The string functions walk their input
 * through decode_utf8, which steps over a malformed byte one at a time, so the loops advance on
 * bad input too. Lower-casing, space and printable tests answer ASCII directly and search sorted
 * range tables for the rest. Nothing here keeps state between calls.
 */
#include "text/unicode.hpp"

#include <algorithm>
#include <span>

#include "text/unicode_tables.hpp"

namespace kivosh::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

template <class Range>
const Range* find_range(std::span<const Range> table, char32_t c) noexcept {
  // The first range whose end is not below c is the only one that can hold it.
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const Range& r, char32_t v) { return r.hi < v; });
  if (it == table.end() || it->lo > c) return nullptr;
  return &*it;
}

char32_t simple_lower(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const detail::case_range* r = find_range(detail::lower_ranges(), c);
  // With lo 0x100, stride 2 and delta 1, 0x102 becomes 0x103, while 0x101 sits between steps and
  // stays as it is.
  if (r == nullptr || (c - r->lo) % r->stride != 0) return c;
  return char32_t(std::int32_t(c) + r->delta);
}

void append_hex(std::string& out, std::uint32_t v, int digits) {
  // Highest digit first, with leading zeros kept: 7 in two digits gives "07".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// The caller must ensure i < s.size(), as the first byte is read unchecked.
decoded decode_utf8(std::string_view s, size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[i];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr decoded bad{kReplacement, 1, false};
  // The second byte's range depends on the first, which rules out overlong forms,
  // surrogates and values above U+10FFFF without decoding them.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The bounds test comes before the read, so a sequence cut off by the end of s is reported as
    // invalid.
    return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  if (b0 < 0xC2) return bad;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) {
    if (!cont(1)) return bad;
    // C3 A9 gives 0x03 << 6 | 0x29 = U+00E9.
    return {char32_t((b0 & 0x1F) << 6 | (p[i + 1] & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    // After E0 a second byte below A0 would encode a value under 0x800, an overlong form; after ED
    // one above 9F would give a surrogate.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {char32_t((b0 & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F)), 3, true};
  }
  if (b0 < 0xF5) {
    // F0 90 begins at U+10000, the first value that needs four bytes; F4 8F ends at U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {char32_t((b0 & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 |
                     (p[i + 3] & 0x3F)),
            4, true};
  }
  return bad;
}

bool valid_utf8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const decoded d = decode_utf8(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so replacing them keeps the appended
  // bytes valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return find_range(detail::space_ranges(), c) != nullptr;
}

bool is_print(char32_t c) noexcept {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return find_range(detail::print_ranges(), c) != nullptr;
}

std::string_view trim_space(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    const decoded d = decode_utf8(s, begin);
    // An invalid byte ends the trimming, so malformed text is kept.
    if (!d.valid || !is_space(d.cp)) break;
    begin += d.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    size_t start = end - 1;
    // Stopping at begin keeps the scan out of the prefix already trimmed.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const decoded d = decode_utf8(s, start);
    // The decoded character must end exactly at end. For a space followed by a stray 0x80, the
    // scan steps back to the space, whose length 1 falls short of end, so both bytes stay.
    if (!d.valid || start + d.len != end || !is_space(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? char(b + ('a' - 'A')) : char(b);
      ++i;
      continue;
    }
    const decoded d = decode_utf8(s, i);
    // An invalid byte grows from one byte to the three of U+FFFD, so the reserved size is only an
    // estimate.
    append_utf8(out, simple_lower(d.cp));
    i += d.len;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const decoded d = decode_utf8(s, i);
    const char32_t c = d.cp;
    // Tested before the code point, as d.cp is U+FFFD for a bad byte too; a real U+FFFD in the
    // input is valid and goes on to the tests below.
    if (!d.valid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (is_print(c)) {
      out.append(s.substr(i, d.len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            append_hex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            append_hex(out, c, 4);
          } else {
            out += "\\U";
            append_hex(out, c, 8);
          }
      }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace kivosh::text
