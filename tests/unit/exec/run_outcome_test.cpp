// The rules of a run's end and of its time limit, as pure functions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <limits>

#include "exec/handle_exec.hpp"
#include "exec/run.hpp"

namespace kivosh {
namespace {

using namespace std::chrono_literals;

siginfo_t ended(int code, int status) {
  siginfo_t s{};
  s.si_code = code;
  s.si_status = status;
  return s;
}

TEST(Outcome, ExitCodeTimeOutAndFailures) {
  struct Row {
    const char* what;
    run_end end;
    int exit_code;  // of the result
    bool timed_out;
    const char* error;  // nullptr: a result
  } rows[] = {
      {"exit 0", {ended(CLD_EXITED, 0)}, 0, false, nullptr},
      {"exit 3", {ended(CLD_EXITED, 3)}, 3, false, nullptr},
      {"killed by a signal", {ended(CLD_KILLED, SIGSEGV)}, -1, false, nullptr},
      {"dumped core", {ended(CLD_DUMPED, SIGABRT)}, -1, false, nullptr},
      {"our deadline kill", {ended(CLD_KILLED, SIGKILL), kill_cause::deadline}, -1, true, nullptr},
      {"our kill for a client gone",
       {ended(CLD_KILLED, SIGKILL), kill_cause::client_gone, true, true},
       -1,
       false,
       nullptr},
      // Ended on its own just as the deadline passed: it still ran out of time.
      {"past the deadline",
       {ended(CLD_EXITED, 0), kill_cause::none, false, true},
       0,
       true,
       nullptr},
      // The client's leaving comes first when both are seen only at the end.
      {"client gone and past the deadline",
       {ended(CLD_EXITED, 0), kill_cause::none, true, true},
       0,
       false,
       nullptr},
      {"output held past the delay, success",
       {ended(CLD_EXITED, 0), kill_cause::none, false, false, false},
       0,
       false,
       "exec: wait delay expired before output was complete"},
      {"output held past the delay, failure",
       {ended(CLD_EXITED, 2), kill_cause::none, false, false, false},
       2,
       false,
       nullptr},
      {"output held past the delay, killed",
       {ended(CLD_KILLED, SIGKILL), kill_cause::deadline, false, true, false},
       -1,
       true,
       nullptr},
  };
  for (const auto& r : rows) {
    const auto got = outcome(r.end);
    ASSERT_EQ(got.has_value(), r.error == nullptr) << r.what;
    if (!got) {
      EXPECT_EQ(got.error().text, r.error) << r.what;
      continue;
    }
    EXPECT_EQ(got->ExitCode, r.exit_code) << r.what;
    EXPECT_EQ(got->TimedOut, r.timed_out) << r.what;
    EXPECT_TRUE(got->Artefacts.empty()) << r.what;
  }
  run_end lost{sys::fail(sys::os_error("wait", "/bin/sh", ECHILD))};
  lost.duration_ms = 5;
  const auto failed = outcome(lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "wait /bin/sh: no child processes");
  run_end timed{ended(CLD_EXITED, 0)};
  timed.duration_ms = 1234;
  EXPECT_EQ(outcome(timed)->DurationMs, 1234);
}

TEST(RunTime, AskedSecondsUpToTheMaximum) {
  const auto max = std::chrono::nanoseconds(300s);
  struct Row {
    std::int64_t asked;
    std::chrono::nanoseconds max, want;
  } rows[] = {
      {0, max, max},  // none asked
      {1, max, 1s},
      {299, max, 299s},
      {300, max, max},
      {301, max, max},
      {std::numeric_limits<std::int64_t>::max(), max, max},
      // A maximum with a fraction of a second: whole seconds below it only.
      {2, std::chrono::nanoseconds(2500ms), std::chrono::nanoseconds(2500ms)},
      {1, std::chrono::nanoseconds(2500ms), 1s},
      // The largest maximum the configuration allows.
      {std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1,
       std::chrono::nanoseconds::max(),
       std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(run_time(r.asked, r.max), r.want) << r.asked << " of " << r.max.count();
}

}  // namespace
}  // namespace kivosh
