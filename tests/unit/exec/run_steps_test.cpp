// The pure steps of a run: its deadline, and the framing of its events.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "exec/deadline.hpp"
#include "exec/sse_writer.hpp"

namespace kivosh {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, NowPlusTheLimitSaturatingAtTheClocksEnd) {
  const auto now = run_clock::now();
  EXPECT_EQ(deadline_after(now, 3s), now + 3s);
  EXPECT_EQ(deadline_after(now, 0s), now);
  EXPECT_EQ(deadline_after(now, -1s), now);
  // The largest limit the configuration allows (about 292 years) must not wrap around.
  const auto longest = std::chrono::nanoseconds::max();
  EXPECT_EQ(deadline_after(now, longest), run_clock::time_point::max());
  EXPECT_GT(deadline_after(now, longest - 1ns), now);
  const auto late = run_clock::time_point::max() - 1s;
  EXPECT_EQ(deadline_after(late, 2s), run_clock::time_point::max());
}

TEST(EventFrame, ThreeLinesWithThePayloadEscaped) {
  std::string f;
  sseWriter::frame(f, "result", R"({"exitCode":0})");
  EXPECT_EQ(f, "event: result\ndata: {\"exitCode\":0}\n\n");
  f.clear();
  sseWriter::output_frame(f, "stdout", "a\nb<&>\"\xff");
  EXPECT_EQ(f, "event: stdout\ndata: {\"text\":\"a\\nb\\u003c\\u0026\\u003e\\\"\\ufffd\"}\n\n");
  f.clear();
  sseWriter::output_frame(f, "stderr", "");
  EXPECT_EQ(f, "event: stderr\ndata: {\"text\":\"\"}\n\n");
}

}  // namespace
}  // namespace kivosh
