// Where a run's time goes, phase by phase, for the benchmark's breakdown. Compiled in only with
// -DKIVOSH_PHASE_TRACE=ON (a separate build); otherwise every call is empty and vanishes. The
// figures assume one request at a time, as the benchmark sends them.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>

namespace kivosh {

enum class phase {
  request,          // reading and decoding the body
  lock,             // waiting for the run lock
  snapshot_before,  // the first snapshot
  script,           // writing the script file
  spawn,            // starting the child
  exit,             // until its exit is seen
  drain,            // until its output has ended
  snapshot_after,   // the second snapshot
  digests,          // digesting what changed
  result,           // writing the result event
  count
};

class phase_clock {
 public:
#ifdef KIVOSH_PHASE_TRACE
  static void start() noexcept {
    last_ = std::chrono::steady_clock::now();
  }
  // The time since the previous mark is added to p.
  static void lap(phase p) noexcept {
    const auto now = std::chrono::steady_clock::now();
    us_[size_t(p)] += std::chrono::duration<double, std::micro>(now - last_).count();
    last_ = now;
  }
  // One JSON line on standard error, then the counters start again.
  static void report() noexcept {
    static constexpr const char* kNames[] = {
        "request", "lock",  "snapshot_before", "script",  "spawn",
        "exit",    "drain", "snapshot_after",  "digests", "result"};
    char line[512];
    int n = std::snprintf(line, sizeof line, "{\"phases_us\":{");
    for (size_t i = 0; i < size_t(phase::count); ++i)
      n += std::snprintf(line + n, sizeof line - size_t(n), "%s\"%s\":%.1f", i ? "," : "",
                         kNames[i], us_[i]);
    n += std::snprintf(line + n, sizeof line - size_t(n), "}}\n");
    std::fwrite(line, 1, size_t(n), stderr);
    us_ = {};
  }

 private:
  static inline std::chrono::steady_clock::time_point last_{};
  static inline std::array<double, size_t(phase::count)> us_{};
#else
  static void start() noexcept {}
  static void lap(phase) noexcept {}
  static void report() noexcept {}
#endif
};

}  // namespace kivosh
