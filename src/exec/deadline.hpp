// A run's deadline: now plus its time limit, saturating at the clock's end (a limit near the
// largest allowed would overflow it).
#pragma once

#include <chrono>

namespace kivosh {

using run_clock = std::chrono::steady_clock;

constexpr run_clock::time_point deadline_after(run_clock::time_point now,
                                               std::chrono::nanoseconds limit) noexcept {
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  const auto room = run_clock::time_point::max() - now;
  if (limit >= room) return run_clock::time_point::max();
  return now + std::chrono::duration_cast<run_clock::duration>(limit);
}

}  // namespace kivosh
