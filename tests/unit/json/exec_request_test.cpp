/*
 * Feeds request bodies to decode_exec_request and checks either the three decoded fields or the
 * exact text of the error. Two tables hold the short bodies, one for those accepted and one for
 * those refused; the bodies too long to write out, with deep nesting, kBodyLimit bytes or a long
 * run of escapes, are built in tests of their own. Each call starts from its own body and result,
 * so cases can be added or reordered freely. The error texts are compared whole, so any change of
 * wording in the decoder shows up here.
 */
#include "json/exec_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivosh::json {
namespace {

// Passed to no call in these tests: it only sets the length of the body built in
// BodyAtTheSizeLimit, so changing it resizes that input and nothing else.
constexpr size_t kBodyLimit = 4194304;

// One accepted body and the fields it must decode to. A field the body leaves out, or sets only to
// null, is expected as an empty string or 0.
struct ok_case {
  // Filled from string literals, so a NUL inside a body would end it early; such a case needs a
  // string built with an explicit length.
  std::string body;
  std::string code;
  std::string language;
  std::int64_t timeout;
};

TEST(ExecRequestTest, Decodes) {
  const std::vector<ok_case> cases = {
      {R"j({"code":"print(1)","language":"python","timeoutSeconds":5})j", "print(1)", "python", 5},
      {"null", "", "", 0},
      {"{}", "", "", 0},
      {" \r\n\t{ \"code\" : \"x\" , \"language\" : \"sh\" } ", "x", "sh", 0},
      // Keys: exact, then without regard to case; long s and the Kelvin sign fold to ASCII.
      {R"({"CODE":"x","Language":"PYTHON3","TIMEOUTSECONDS":2})", "x", "PYTHON3", 2},
      {"{\"timeout\xc5\xbf"
       "econds\":3}",
       "", "", 3},
      // The last key for a field wins, whichever spelling it has; null changes nothing.
      {R"({"code":"a","code":"b"})", "b", "", 0},
      {R"({"code":"a","Code":"b","cOdE":"c"})", "c", "", 0},
      {R"({"code":"a","code":null})", "a", "", 0},
      {R"({"code":null,"language":null,"timeoutSeconds":null})", "", "", 0},
      {R"({"timeoutSeconds":7,"timeoutSeconds":null})", "", "", 7},
      {R"({"code":"long","code":""})", "", "", 0},
      // Integers: the whole int64 range, -0 is 0.
      {R"({"timeoutSeconds":-0})", "", "", 0},
      {R"({"timeoutSeconds":-1})", "", "", -1},
      {R"({"timeoutSeconds":9223372036854775807})", "", "", INT64_MAX},
      {R"({"timeoutSeconds":-9223372036854775808})", "", "", INT64_MIN},
      // Escapes decode; bytes that are not UTF-8 are kept exactly.
      {R"({"code":"a\nb\t\"\\\/\u00e9\ud83d\ude00"})", "a\nb\t\"\\/\xc3\xa9\xf0\x9f\x98\x80", "",
       0},
      {"{\"language\":\"py\xc3\"}", "", "py\xc3", 0},
      {"{\"code\":\"\xff\xfe\"}", "\xff\xfe", "", 0},
      // A lone surrogate escape becomes U+FFFD; an escaped backslash is no escape.
      {R"({"code":"\ud800x"})", "\xef\xbf\xbdx", "", 0},
      {R"({"code":"\udc00"})", "\xef\xbf\xbd", "", 0},
      {R"({"code":"\ud800\ud800\udc00"})", "\xef\xbf\xbd\xf0\x90\x80\x80", "", 0},
      {R"({"code":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A",
       "", 0},
      {R"({"code":"\\ud800"})", "\\ud800", "", 0},
      // Only the first value counts: whatever follows is not looked at.
      {R"({"code":"x"} trailing garbage)", "x", "", 0},
      {R"({"code":"x"}{"code":)", "x", "", 0},
      {R"(null])", "", "", 0},
  };
  for (const ok_case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = decode_exec_request(c.body);
    // The streamed text is evaluated only when the assertion fails, so error() is read only from a
    // result that holds an error. The assertion also ends the test before r is dereferenced
    // without a value.
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Language, c.language);
    EXPECT_EQ(r->TimeoutSeconds, c.timeout);
  }
}

TEST(ExecRequestTest, RejectsWithDescription) {
  // Blank input is "EOF", while input that ends inside a value is "unexpected EOF". An integer
  // field refuses a number by its spelling as well as its range: 1.0 and 1e2 are whole numbers,
  // yet both fail, and the message quotes them as written. In 01 the 0 is already a complete
  // number, so the 1 is reported as a stray character after the pair. An offending byte above
  // ASCII is shown as the code point of the same value: 0xef appears as U+00EF, the bytes c3 af.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // End of input.
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"{", "unexpected EOF"},
      {" {\"code\":\"x\"", "unexpected EOF"},
      {R"({"code":)", "unexpected EOF"},
      {R"({"code":"abc)", "unexpected EOF"},
      {R"({"timeoutSeconds":12)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      // A number cut where it still needs a digit.
      {R"({"timeoutSeconds":1.)", "unexpected EOF"},
      {R"({"timeoutSeconds":1e+)", "unexpected EOF"},
      {R"({"timeoutSeconds":-)", "unexpected EOF"},
      // Fields.
      {R"({"timeout":5})", R"(json: unknown field "timeout")"},
      {"{\"c\xc3\":1}", R"(json: unknown field "c\xc3")"},
      {R"({"code":{"nested":1}})",
       "json: cannot unmarshal object into field execRequest.code of type string"},
      {R"({"code":1})", "json: cannot unmarshal number into field execRequest.code of type string"},
      {R"({"language":true})",
       "json: cannot unmarshal bool into field execRequest.language of type string"},
      {R"({"language":["py"]})",
       "json: cannot unmarshal array into field execRequest.language of type string"},
      {R"({"timeoutSeconds":"5"})",
       "json: cannot unmarshal string into field execRequest.timeoutSeconds of type int64"},
      {R"({"timeoutSeconds":1.0})",
       "json: cannot unmarshal number 1.0 into field execRequest.timeoutSeconds of type int64"},
      {R"({"timeoutSeconds":1.5})",
       "json: cannot unmarshal number 1.5 into field execRequest.timeoutSeconds of type int64"},
      {R"({"timeoutSeconds":1e2})",
       "json: cannot unmarshal number 1e2 into field execRequest.timeoutSeconds of type int64"},
      {R"({"timeoutSeconds":-1E+0})",
       "json: cannot unmarshal number -1E+0 into field execRequest.timeoutSeconds of type int64"},
      {R"({"timeoutSeconds":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field execRequest.timeoutSeconds of "
       "type int64"},
      {R"({"timeoutSeconds":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field execRequest.timeoutSeconds "
       "of type int64"},
      {R"({"timeoutSeconds":1e99999999999})",
       "json: cannot unmarshal number 1e99999999999 into field execRequest.timeoutSeconds of type "
       "int64"},
      {"[]", "json: cannot unmarshal array into value of type execRequest"},
      {R"("code")", "json: cannot unmarshal string into value of type execRequest"},
      {"5", "json: cannot unmarshal number into value of type execRequest"},
      {"true", "json: cannot unmarshal bool into value of type execRequest"},
      // The first semantic error in document order wins; a later key does not clear it.
      {R"({"timeout":1,"code":2})", R"(json: unknown field "timeout")"},
      {R"({"code":2,"timeout":1})",
       "json: cannot unmarshal number into field execRequest.code of type string"},
      {R"({"code":2,"code":"ok"})",
       "json: cannot unmarshal number into field execRequest.code of type string"},
      // Inside a refused value nothing more is checked.
      {R"({"unknown":{"deeper":[1,{"x":true}]}})", R"(json: unknown field "unknown")"},
      // The whole value is checked for syntax first.
      {R"({"timeout":1,"code":)", "unexpected EOF"},
      {R"({"timeout":1,"code":"a"])", "invalid character ']' after object key:value pair"},
      // Syntax.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {R"({"code" "x"})", "invalid character '\"' after object key"},
      {R"({"code":"x" "y"})", "invalid character '\"' after object key:value pair"},
      {R"({"code":"x",})", "invalid character '}' looking for beginning of object key string"},
      {R"({code:1})", "invalid character 'c' looking for beginning of object key string"},
      {R"([1 2])", "invalid character '2' after array element"},
      {R"([1,])", "invalid character ']' looking for beginning of value"},
      {R"({"code":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"code":nulL})", "invalid character 'L' in literal null (expecting 'l')"},
      {R"({"code":"a\qb"})", "invalid character 'q' in string escape code"},
      {R"({"code":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"code\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"code\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"timeoutSeconds":01})", "invalid character '1' after object key:value pair"},
      {R"({"timeoutSeconds":-})", "invalid character '}' in numeric literal"},
      {R"({"timeoutSeconds":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"timeoutSeconds":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"timeoutSeconds":+1})", "invalid character '+' looking for beginning of value"},
      {R"({'code':1})", "invalid character '\\'' looking for beginning of object key string"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    const auto r = decode_exec_request(body);
    // Ends the whole test at the first body that is wrongly accepted, because the next line needs
    // a result that holds an error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, want);
  }
}

TEST(ExecRequestTest, NestingLimit) {
  // The object itself is one level: 9999 arrays inside it reach the limit exactly.
  auto nested = [](size_t arrays) {
    // Brackets are balanced and the arrays empty, so depth is the only thing that can make the
    // syntax check fail.
    return "{\"code\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  auto at_limit = decode_exec_request(nested(9999));
  // Refusal is expected even at the limit, since code must be a string. The type error is the
  // proof that all 10000 levels, one object and 9999 arrays, passed the syntax check that runs
  // before it.
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().text,
            "json: cannot unmarshal array into field execRequest.code of type string");

  auto beyond = decode_exec_request(nested(10000));
  ASSERT_FALSE(beyond.has_value());
  // With 10001 levels the depth error takes the place of the type error, as the fields are not
  // reached.
  EXPECT_EQ(beyond.error().text, "exceeded max depth");
}

TEST(ExecRequestTest, BodyAtTheSizeLimit) {
  const std::string head = R"({"language":"sh","code":")";
  const std::string tail = R"("})";
  // The filler takes what the 25 bytes of head and 2 of tail leave, so the code is 4194277
  // characters long and the body exactly kBodyLimit.
  std::string body = head + std::string(kBodyLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), kBodyLimit);

  auto whole = decode_exec_request(body);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_EQ(whole->Code.size(), kBodyLimit - head.size() - tail.size());
  EXPECT_EQ(whole->Language, "sh");

  // What the limit cuts off: one byte short of the closing brace.
  auto cut = decode_exec_request(std::string_view(body).substr(0, kBodyLimit - 1));
  // The code string is already closed at the cut, yet the decoder must not return the fields it
  // could have read: an object without its brace is an error.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text, "unexpected EOF");

  // A long string with escapes all through it arrives in pieces and must be joined intact.
  std::string escaped = R"({"code":")";
  std::string want;
  // Each round adds 10 bytes of body that decode to 5: "ab", a newline and the two bytes of
  // U+00E9. The whole run is 1000000 bytes in and 500000 out, so a piece lost, doubled or joined
  // out of order changes the result.
  for (int i = 0; i < 100000; ++i) {
    escaped += "ab\\n\\u00e9";
    want += "ab\n\xc3\xa9";
  }
  escaped += R"("})";
  auto pieces = decode_exec_request(escaped);
  ASSERT_TRUE(pieces.has_value()) << pieces.error().text;
  EXPECT_EQ(pieces->Code, want);
}

}  // namespace
}  // namespace kivosh::json
