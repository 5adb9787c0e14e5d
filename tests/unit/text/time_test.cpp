/*
 * Checks the text made from a time given as seconds since 1970 plus nanoseconds, in UTC through
 * format_utc and in the process's zone through format_local. The UTC cases need no set-up and
 * reach to both ends of the 64-bit range. The local cases use the zone fixture, because they
 * change TZ for the whole process.
 */
#include "text/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/zone_test.hpp"

namespace kivosh::text {
namespace {

constexpr std::int64_t k2026 = 1797307736;      // 2026-12-15T04:08:56Z
constexpr std::int64_t kJuly2026 = 1782907200;  // 2026-07-01T12:00:00Z

struct time_case {
  std::int64_t sec;
  long nsec;
  std::string want;
};

TEST(TimeTest, Utc) {
  // Trailing zeros of the fraction are dropped, and a zero fraction vanishes with its point.
  // Nanoseconds count forward even before 1970, so -1 s with 999'999'999 ns is the last instant
  // before the epoch. Outside the years 0 to 9999 the year gets a sign and at least six digits:
  // 253402300800 is one second past 9999 and gives +010000.
  const std::vector<time_case> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {k2026, 0, "2026-12-15T04:08:56Z"},
      {k2026, 500'000'000, "2026-12-15T04:08:56.5Z"},
      {k2026, 123'456'789, "2026-12-15T04:08:56.123456789Z"},
      {k2026, 120'000'000, "2026-12-15T04:08:56.12Z"},
      {k2026, 1, "2026-12-15T04:08:56.000000001Z"},
      {k2026, 100, "2026-12-15T04:08:56.0000001Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
      {1709164800, 0, "2024-02-29T00:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, "+010000-01-01T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, "-000001-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), 0, "+292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), 0, "-292277022657-01-27T08:29:52Z"},
  };
  for (const time_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << "s " << c.nsec << "ns");
    EXPECT_EQ(format_utc(c.sec, c.nsec), c.want);
  }
}

using LocalTimeTest = testing_support::ZoneTest;

TEST_F(LocalTimeTest, OffsetsAndZ) {
  struct zone_case {
    const char* tz;
    std::int64_t sec;
    long nsec;
    std::string want;
  };
  // The sign in a zone string is the reverse of the printed one: "<-0330>3:30" prints -03:30. An
  // offset of zero prints as Z. The EST5EDT pair checks that the offset is found for the given
  // instant, -05:00 in December and -04:00 in July.
  const std::vector<zone_case> cases = {
      {"UTC0", k2026, 0, "2026-12-15T04:08:56Z"},
      {"UTC0", k2026, 250'000'000, "2026-12-15T04:08:56.25Z"},
      {"IST-5:30", k2026, 0, "2026-12-15T09:38:56+05:30"},
      {"<-0330>3:30", k2026, 0, "2026-12-15T00:38:56-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", k2026, 500'000'000, "2026-12-14T23:08:56.5-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", kJuly2026, 0, "2026-07-01T08:00:00-04:00"},
      {"<+14>-14", k2026, 0, "2026-12-15T18:08:56+14:00"},
      {"<-12>12", 0, 0, "1969-12-31T12:00:00-12:00"},
  };
  for (const zone_case& c : cases) {
    SCOPED_TRACE(c.tz);
    use_zone(c.tz);
    EXPECT_EQ(format_local(c.sec, c.nsec), c.want);
  }
}

TEST_F(LocalTimeTest, ExtendedYearsInLocalTime) {
  use_zone("IST-5:30");
  EXPECT_EQ(format_local(253402300800, 0), "+010000-01-01T05:30:00+05:30");
  use_zone("UTC0");
  EXPECT_EQ(format_local(-62167219201, 0), "-000001-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kivosh::text
