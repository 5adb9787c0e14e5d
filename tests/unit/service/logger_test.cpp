/*
 * Checks the logger's output, one JSON object per line, first as formatted text and then as bytes
 * written to a descriptor. logger::format gets a fixed time, so its lines are compared exactly;
 * the tests that really log read the lines back from a pipe and check them by pattern or piece by
 * piece, since the time varies. The time text depends on the process-wide zone, so each test
 * starts in UTC and may switch.
 */
#include "service/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/zone_test.hpp"

namespace kivosh {
namespace {

constexpr std::int64_t k2026 = 1797307736;  // 2026-12-15T04:08:56Z

// Runs each test in a known time zone and puts the previous one back.
class LoggerTest : public testing_support::ZoneTest {
 protected:
  void SetUp() override {
    // The base class must save TZ before use_zone overwrites it, or TearDown would restore the
    // wrong zone.
    ZoneTest::SetUp();
    use_zone("UTC0");
  }
};

TEST_F(LoggerTest, FormatsOneLine) {
  // The attributes below hold pointers to these two vectors, so both must outlive the cases.
  const std::vector<std::string> none;
  const std::vector<std::string> langs = {"bash", "py<3>"};
  struct test_case {
    logger::level lv;
    std::string_view msg;
    std::vector<logger::attr> attrs;
    std::string want;
  };
  auto format = [](const test_case& c) {
    // initializer_list cannot be built from a vector; the cases use at most two attributes.
    switch (c.attrs.size()) {
      case 0:
        return logger::format(k2026, 500'000'000, c.lv, c.msg, {});
      case 1:
        return logger::format(k2026, 500'000'000, c.lv, c.msg, {c.attrs[0]});
      default:
        return logger::format(k2026, 500'000'000, c.lv, c.msg, {c.attrs[0], c.attrs[1]});
    }
  };
  const std::vector<test_case> cases = {
      {logger::level::info,
       "kivosh-exec listening",
       {{"addr", std::string_view(":8080")}, {"languages", &langs}},
       R"({"time":"2026-12-15T04:08:56.5Z","level":"INFO","msg":"kivosh-exec listening",)"
       R"("addr":":8080","languages":["bash","py<3>"]})"
       "\n"},
      {logger::level::warn,
       "exec failed",
       {{"err", std::string_view("workspace: open \"/w\": <denied> & more")}},
       R"({"time":"2026-12-15T04:08:56.5Z","level":"WARN","msg":"exec failed",)"
       R"("err":"workspace: open \"/w\": <denied> & more"})"
       "\n"},
      {logger::level::error,
       "config",
       {{"languages", &none}},
       R"({"time":"2026-12-15T04:08:56.5Z","level":"ERROR","msg":"config","languages":[]})"
       "\n"},
      {logger::level::error,
       "serve",
       {{"err", std::string_view("a\nb\tc\\d\b\f\x01\xc3\xe2\x80\xa8")}},
       R"({"time":"2026-12-15T04:08:56.5Z","level":"ERROR","msg":"serve",)"
       R"("err":"a\nb\tc\\d\u0008\u000c\u0001\ufffd\u2028"})"
       "\n"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(format(c), c.want);
  }
}

TEST_F(LoggerTest, TimeIsLocalWithOffset) {
  // POSIX zone strings count west as positive, so "-5:30" lies east of UTC: 04:08:56 becomes
  // 09:38:56.
  use_zone("IST-5:30");
  EXPECT_EQ(logger::format(k2026, 0, logger::level::info, "m", {}),
            R"({"time":"2026-12-15T09:38:56+05:30","level":"INFO","msg":"m"})"
            "\n");
}

TEST_F(LoggerTest, LogWritesTheCurrentTime) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  logger log(p[1]);
  const std::time_t before = std::time(nullptr);
  log.warn("exec failed", {{"err", std::string_view("boom")}});
  // Closing the write end lets the read loop see the end of the data; with it open, read would
  // block after the first line.
  close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(p[0]);

  // The fraction may be missing, and its last digit is never 0 because trailing zeros are dropped.
  const std::regex line(
      R"re(\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{0,8}[1-9])?Z","level":"WARN",)re"
      R"re("msg":"exec failed","err":"boom"\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, line)) << got;
  std::tm tm{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  const std::time_t logged = timegm(&tm);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, std::time(nullptr));
}

TEST_F(LoggerTest, ConcurrentLongLinesNeverInterleave) {
  // Lines far longer than a pipe's atomic write size: only the logger's lock keeps them whole.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string got;
  // Must read while the writers run: 60 lines of over 200000 bytes are about 12 MB, more than a
  // pipe holds, so the writers would block without it.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  {
    logger log(p[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
      writers.emplace_back([&log, t] {
        // One letter per writer, so a piece of another writer's line shows up as a foreign
        // character.
        const std::string msg(200000, char('a' + t));
        for (int i = 0; i < 10; ++i) log.info(msg);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  // The order matters: the writers are done, closing ends the reader's loop, and only after its
  // join may this thread read got.
  close(p[1]);
  reader.join();
  close(p[0]);

  size_t lines = 0;
  for (size_t start = 0; start < got.size(); ++lines) {
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view l(got.data() + start, end - start);
    const size_t msg = l.find(R"("msg":")");
    ASSERT_NE(msg, std::string_view::npos);
    // The marker "msg":" is 7 characters long, so the message starts 7 after it.
    const std::string_view body = l.substr(msg + 7, 200000);
    EXPECT_EQ(body.find_first_not_of(body.front()), std::string_view::npos);
    EXPECT_EQ(l.substr(msg + 7 + 200000), "\"}");
    start = end + 1;
  }
  // 6 writers with 10 lines each.
  EXPECT_EQ(lines, 60u);
}

}  // namespace
}  // namespace kivosh
