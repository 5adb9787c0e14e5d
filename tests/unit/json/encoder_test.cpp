#include "json/encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kivosh::json {
namespace {

struct escape_case {
  std::string in;
  std::string want;  // between the quotes
};

// Each case is also checked between runs of plain text, so that the bytes around an escape
// (the pieces the fast path appends in bulk) are neither lost nor doubled.
void expect_escapes(void (*append)(std::string&, std::string_view),
                    const std::vector<escape_case>& cases) {
  for (const escape_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string out = "prefix:";
    append(out, c.in);
    EXPECT_EQ(out, "prefix:\"" + c.want + "\"");

    std::string framed;
    append(framed, "ab" + c.in + "cd");
    EXPECT_EQ(framed, "\"ab" + c.want + "cd\"");
  }
}

TEST(EncoderTest, ReplyStringsEscapeControlsHtmlAndSeparators) {
  expect_escapes(append_string,
                 {
                     {"", ""},
                     {"plain text / slash", "plain text / slash"},
                     {"<b> & \xc3\xa9", "\\u003cb\\u003e \\u0026 \xc3\xa9"},
                     {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
                     {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                     {std::string("\x00\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f"},
                     {"\x7f", "\x7f"},
                     {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
                     {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
                     {"\xef\xbf\xbd", "\xef\xbf\xbd"},
                     {"\xf0\x9f\x98\x80 \xe4\xb8\xad", "\xf0\x9f\x98\x80 \xe4\xb8\xad"},
                     {"\xed\x9f\xbf", "\xed\x9f\xbf"},
                     {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                 });
}

TEST(EncoderTest, ReplyStringsReplaceEachInvalidByte) {
  const std::string r = "\\ufffd";
  expect_escapes(append_string, {
                                    {"a\xc3", "a" + r},                   // truncated 2-byte
                                    {"\xe2\x82", r + r},                  // truncated 3-byte
                                    {"\xf0\x9f\x98", r + r + r},          // truncated 4-byte
                                    {"\x80", r},                          // lone continuation
                                    {"\xc3\xa9\xa9", "\xc3\xa9" + r},     // one too many
                                    {"\xc0\x80", r + r},                  // overlong NUL
                                    {"\xc1\xbf", r + r},                  // overlong 2-byte
                                    {"\xe0\x80\xaf", r + r + r},          // overlong 3-byte
                                    {"\xf0\x8f\xbf\xbf", r + r + r + r},  // overlong 4-byte
                                    {"\xed\xa0\x80", r + r + r},          // surrogate
                                    {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
                                    {"\xf5\xff\xfe", r + r + r},          // never valid
                                    {"\xe2\x82x", r + r + "x"},           // cut short by ASCII
                                    {"\xe2\x28\xa1", r + "(" + r},        // bad second byte
                                    {"\xc3<", r + "\\u003c"},             // then an escape
                                });
}

TEST(EncoderTest, LogStringsKeepHtmlAndEscapeEveryOtherControl) {
  expect_escapes(append_log_string, {
                                        {"<b> & \xc3\xa9", "<b> & \xc3\xa9"},
                                        {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
                                        {"\n\r\t", "\\n\\r\\t"},
                                        {"\b\f\x01\x1f", "\\u0008\\u000c\\u0001\\u001f"},
                                        {"\x7f", "\x7f"},
                                        {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
                                        {"a\xc3", "a\\ufffd"},
                                        {"\xc0\x80", "\\ufffd\\ufffd"},
                                    });
}

TEST(EncoderTest, EscapedHasNoQuotesAndAppends) {
  std::string out = "x";
  append_escaped(out, "a\"<");
  EXPECT_EQ(out, "xa\\\"\\u003c");
}

TEST(EncoderTest, LongMixedTextMatchesPieceByPieceEncoding) {
  // Valid pieces that end at character boundaries encode independently, so a long text made
  // of them must encode to the concatenation of their encodings.
  const std::vector<std::string> pieces = {
      std::string(1000, 'a'), "\n", "\xc3\xa9\xe4\xb8\xad", "<&>", std::string(77, ' '),
      "\xe2\x80\xa8",         "\"", "\xf0\x9f\x98\x80",     "\x01"};
  std::string text;
  std::string want;
  for (int round = 0; round < 50; ++round) {
    for (const std::string& p : pieces) {
      text += p;
      append_escaped(want, p);
    }
  }
  std::string got;
  append_escaped(got, text);
  EXPECT_EQ(got, want);
}

// special encodes inside plain text (at bytes of it before, after bytes behind) as it does
// alone.
void expect_as_alone(void (*append)(std::string&, std::string_view), const std::string& special,
                     size_t at, size_t after_len) {
  std::string alone;
  append(alone, special);
  alone = alone.substr(1, alone.size() - 2);
  const std::string before(at, 'a'), after(after_len, 'b');
  std::string got;
  append(got, before + special + after);
  ASSERT_EQ(got, "\"" + before + alone + after + "\"")
      << testing::PrintToString(special) << " at " << at;
}

TEST(EncoderTest, EscapesAreFoundAtEveryOffsetOfLongPlainRuns) {
  // Plain text is scanned in blocks: a byte that needs work must be caught wherever it falls
  // in a block, and the table decides for the bytes only one table escapes.
  const std::vector<std::string> specials = {
      "\"", "\\", "<", ">", "&", "\x01", "\x1f", "\n", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xff"};
  for (auto append : {&append_string, &append_log_string}) {
    for (const std::string& special : specials) {
      for (size_t at = 0; at < 40; ++at) expect_as_alone(append, special, at, 40 - at);
    }
  }
}

TEST(EncoderTest, LongTextIsTheSameWhereverItsPiecesEnd) {
  // Long text is escaped a piece at a time: a sequence or escape that straddles the end of a
  // piece, and text in which every byte grows to six, must come out as they do alone.
  const std::vector<std::string> specials = {"\xc3\xa9",     "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                             "\xe2\x80\xa8", "\xe2\x82",     "\xff\xfe",
                                             "\x01<"};
  for (auto append : {&append_string, &append_log_string}) {
    for (const std::string& special : specials) {
      for (size_t at = 4090; at < 4100; ++at) expect_as_alone(append, special, at, 50);
    }
    std::string worst;
    append(worst, std::string(20000, '\x01'));
    std::string want = "\"";
    for (int i = 0; i < 20000; ++i) want += "\\u0001";
    ASSERT_EQ(worst, want + "\"");
  }
}

TEST(WriterTest, BuildsCompactNestedText) {
  writer w;
  w.begin_object()
      .key("exitCode")
      .value(0)
      .key("timedOut")
      .value(false)
      .key("files")
      .begin_array()
      .begin_object()
      .key("path")
      .value("a<b")
      .key("size")
      .value(std::int64_t(-5))
      .end_object()
      .begin_object()
      .end_object()
      .end_array()
      .key("none")
      .null()
      .key("raw")
      .raw("{\"x\":[1,2]}")
      .key("ok")
      .value(true)
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"exitCode\":0,\"timedOut\":false,\"files\":[{\"path\":\"a\\u003cb\",\"size\":-5},"
            "{}],\"none\":null,\"raw\":{\"x\":[1,2]},\"ok\":true}");
}

TEST(WriterTest, ListsAreArraysNeverNull) {
  writer w;
  w.begin_object()
      .key("empty")
      .value(std::vector<std::string>{})
      .key("langs")
      .value(std::vector<std::string>{"bash", "python"})
      .end_object();
  EXPECT_EQ(w.take(), "{\"empty\":[],\"langs\":[\"bash\",\"python\"]}");
}

TEST(WriterTest, TopLevelValuesAndIntegerLimits) {
  writer a;
  a.begin_array()
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::int64_t>::max())
      .value("")
      .end_array();
  EXPECT_EQ(a.str(), "[-9223372036854775808,9223372036854775807,\"\"]");

  writer s;
  s.value("\xff");
  EXPECT_EQ(s.str(), "\"\\ufffd\"");
}

}  // namespace
}  // namespace kivosh::json
