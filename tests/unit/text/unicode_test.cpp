/*
 * Checks the UTF-8 helpers with tables of input and expected result: decoding and encoding,
 * character classes, trimming, lower case and quoting. Malformed bytes run through most of the
 * tables, because each function treats them in its own way: decode_utf8 flags them, trim_space
 * keeps them, to_lower replaces them with U+FFFD, and quote writes them as hex escapes. The tests
 * share no state, so their order does not matter.
 */
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivosh::text {
namespace {

TEST(UnicodeTest, DecodeAcceptsWellFormedAndRejectsTheRest) {
  struct test_case {
    std::string in;
    char32_t cp;
    unsigned len;
    bool valid;
  };
  // The valid cases sit at the edges of each length, such as 0x7FF in two bytes and 0x800 in
  // three. Refused are overlong forms, surrogates, values above 0x10FFFF and cut sequences. A
  // refusal always has length 1, so a caller can go on at the next byte. The real character U+FFFD
  // decodes with length 3, so only valid tells it from a failure.
  const std::vector<test_case> cases = {
      {"A", 'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xc0\x80", 0xFFFD, 1, false},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xc3", 0xFFFD, 1, false},
      {"\xc3(", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},
      {"\xed\xa0\x80", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const decoded d = decode_utf8(c.in, 0);
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.len, c.len);
    EXPECT_EQ(d.valid, c.valid);
    // The prefix puts the sequence behind good characters, so valid_utf8 has to look past the
    // first one.
    EXPECT_EQ(valid_utf8("ok" + c.in), c.valid);
    // Only valid input can make the round trip: a refused one decodes to 0xFFFD, which encodes to
    // other bytes.
    if (c.valid) {
      std::string enc;
      append_utf8(enc, c.cp);
      EXPECT_EQ(enc, c.in);
    }
  }
}

TEST(UnicodeTest, DecodeStopsAtTheEndOfTheView) {
  const std::string s = "\xc3\xa9";
  // The byte that would complete the character lies in memory just past the view, so the decoder
  // must go by the view's length.
  EXPECT_FALSE(decode_utf8(std::string_view(s).substr(0, 1), 0).valid);
  // Decoding starts at the given offset, here behind the "x".
  EXPECT_EQ(decode_utf8("x\xe2\x82\xac", 1).cp, 0x20AC);
}

TEST(UnicodeTest, Classification) {
  struct test_case {
    char32_t c;
    bool space;
    bool print;
  };
  // The two classes are independent: the plain blank is in both, other white space such as 0xA0
  // and 0x3000 is not printable, and 0x200B is in neither. A combining mark such as 0x0301 counts
  // as printable. Surrogates and values above 0x10FFFF are valid arguments and get false twice.
  const std::vector<test_case> cases = {
      {' ', true, true},       {'\t', true, false},      {'\n', true, false},
      {'\v', true, false},     {'\f', true, false},      {'\r', true, false},
      {'a', false, true},      {'~', false, true},       {0x00, false, false},
      {0x1F, false, false},    {0x7F, false, false},     {0x85, true, false},
      {0xA0, true, false},     {0xAD, false, false},     {0xE9, false, true},
      {0x0301, false, true},   {0x0378, false, false},   {0x1680, true, false},
      {0x2000, true, false},   {0x200A, true, false},    {0x200B, false, false},
      {0x2028, true, false},   {0x2029, true, false},    {0x202F, true, false},
      {0x205F, true, false},   {0x3000, true, false},    {0x4E2D, false, true},
      {0xD800, false, false},  {0xE000, false, false},   {0xFEFF, false, false},
      {0xFFFD, false, true},   {0x1F600, false, true},   {0x1FAF8, false, true},
      {0xF0000, false, false}, {0x10FFFF, false, false}, {0x110000, false, false},
  };
  for (const test_case& c : cases) {
    // The cast makes the stream show the code point as a number.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << unsigned(c.c));
    EXPECT_EQ(is_space(c.c), c.space);
    EXPECT_EQ(is_print(c.c), c.print);
  }
}

TEST(UnicodeTest, TrimSpace) {
  // White space is matched as whole characters, so the stray bytes e3 80 at the end stay although
  // U+3000 begins with them. Malformed bytes such as ff are kept unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  x  ", "x"},
      {"\xc2\xa0\xe3\x80\x80print(1)\xe2\x80\xa8\xc2\x85", "print(1)"},
      {"a b", "a b"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not White_Space
      {" \xff ", "\xff"},
      {"x\xe3\x80", "x\xe3\x80"},  // a cut ideographic space is no space
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(trim_space(in), want);
  }
}

TEST(UnicodeTest, ToLowerMapsCharacterByCharacter) {
  // The result can differ in length from the input: the Kelvin sign shrinks from three bytes to
  // one, and a bad byte grows to the three bytes of U+FFFD. Each bad byte is replaced on its own,
  // so c0 80 gives two replacements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PYTHON3", "python3"},
      {"JavaScript", "javascript"},
      {"\xc4\xb0", "i"},                           // U+0130 dotted capital I
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},    // ΣΑ: no final-sigma rule
      {"\xe2\x84\xaa", "k"},                       // Kelvin sign
      {"\xe2\x84\xa6", "\xcf\x89"},                // Ohm sign
      {"\xe1\xba\x9e", "\xc3\x9f"},                // capital sharp s
      {"\xc4\x80\xc4\x81", "\xc4\x81\xc4\x81"},    // Ā ā
      {"\xc7\x84\xc7\x85", "\xc7\x86\xc7\x86"},    // Ǆ ǅ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},    // Deseret long I
      {"\xc3\x9f\xe4\xb8\xad", "\xc3\x9f\xe4\xb8\xad"},
      {"py\xc3", "py\xef\xbf\xbd"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(to_lower(in), want);
  }
}

TEST(UnicodeTest, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"python", R"("python")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x1f", 3), R"("\x00\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 ok", "\"caf\xc3\xa9 ok\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"py\xc3", R"("py\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff<", R"("\xff<")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(quote(in), want);
  }
}

}  // namespace
}  // namespace kivosh::text
