/*
 * Table-driven checks of three URI helpers on plain strings, with no connection involved:
 * clean_path normalises a path without decoding it, unescape decodes percent escapes or gives a
 * result that tests false, and parse_target splits a request target into raw path, decoded path
 * and query.
 */
#include "http/uri.hpp"

#include <gtest/gtest.h>

namespace kivosh::http {
namespace {

TEST(CleanPath, Cases) {
  // A final slash survives cleaning, a final dot segment leaves none: "/a/b/../" gives "/a/", but
  // "/a/b/.." gives "/a".
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},
      {"/a/.", "/a"},     {"/a/b/..", "/a"},    {"/exec/.", "/exec"},
      {"/a/b/", "/a/b/"}, {"/..", "/"},         {"/../a", "/a"},
      {"/a/../..", "/"},  {"//a//b", "/a/b"},   {"/a/b/../", "/a/"},
      {"/./", "/"},       {"/a/./b/.", "/a/b"}, {"/files/%2E%2E/x", "/files/%2E%2E/x"},
      {"/a//", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

TEST(Unescape, DecodesAndRefusesMalformedEscapes) {
  // The plus must stay a plus; it is not read as a space here.
  EXPECT_EQ(unescape("a%2Fb+c%41"), "a/b+cA");
  EXPECT_EQ(unescape("%e2%82%ac"), "\xe2\x82\xac");
  for (const char* bad : {"%", "%4", "%zz", "a%g0", "%%"}) EXPECT_FALSE(unescape(bad)) << bad;
}

TEST(ParseTarget, Forms) {
  auto o = parse_target("/files/a%20b?x=1&y");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->path, "/files/a%20b");
  EXPECT_EQ(o->decoded_path, "/files/a b");
  EXPECT_EQ(o->query, "x=1&y");
  EXPECT_TRUE(o->has_query);

  auto empty_query = parse_target("/a?");
  ASSERT_TRUE(empty_query);
  // has_query is what tells "/a?" from "/a", since the query text is empty.
  EXPECT_TRUE(empty_query->has_query);
  EXPECT_EQ(empty_query->query, "");

  auto abs = parse_target("http://host:80/healthz?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/healthz");
  EXPECT_EQ(abs->query, "q");

  auto star = parse_target("*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->path, "*");

  for (const char* bad : {"", "healthz", "/a%zz", "://x/", "1http://x/"})
    EXPECT_FALSE(parse_target(bad)) << bad;
  // A malformed escape in the query is the handler's business, not the parser's.
  EXPECT_TRUE(parse_target("/a?%zz"));
}

}  // namespace
}  // namespace kivosh::http
