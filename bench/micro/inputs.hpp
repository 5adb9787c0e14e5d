// Inputs shared by the micro benchmarks: deterministic byte patterns of a given size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivosh_bench {

// Program output as a terminal shows it: lines of printable ASCII ending in a line feed.
inline std::string ascii_text(size_t n) {
  static constexpr char kWords[] =
      "the quick brown fox jumps over the lazy dog 0123456789 result=42 ok; ";
  std::string s;
  s.reserve(n);
  size_t col = 0;
  for (size_t i = 0; s.size() < n; ++i) {
    if (++col == 80) {
      s += '\n';
      col = 0;
    } else {
      s += kWords[i % (sizeof kWords - 1)];
    }
  }
  return s;
}

// Markup as a program that prints HTML emits it: about one byte in six is < > & or ".
inline std::string html_text(size_t n) {
  static constexpr char kMarkup[] =
      "<div class=\"row\"><a href=\"/x?a=1&b=2\">link</a> &amp; <b>bold</b></div>\n";
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.append(kMarkup, std::min(sizeof kMarkup - 1, n - s.size()));
  return s;
}

// Output in which every byte needs an escape: < > & " \ and control bytes (the stream
// benchmark's escape-heavy program output).
inline std::string escape_heavy(size_t n) {
  static constexpr char kBytes[] = {'<', '>', '&', '"', '\\', 0, 1, 8, 12, 27, 9, 10, 0x1F};
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i) s += kBytes[i % sizeof kBytes];
  return s;
}

// Bytes that are not valid UTF-8 at all: each becomes one replacement escape. A fixed-seed
// generator keeps the mix of lone continuation bytes, bad leads and truncated sequences the
// same from run to run.
inline std::string invalid_utf8(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(0x80 | (x & 0x7F));  // 0x80..0xFF only
  }
  return s;
}

}  // namespace kivosh_bench
