// POST /exec: check the request, wait for the run lock, stream the run, end with its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "service/logger.hpp"
#include "service/server.hpp"

namespace kivosh {

// What the exec endpoint works with.
struct exec_context {
  std::string workdir;
  std::chrono::nanoseconds max_timeout;  // the longest run, and a run's time when none is asked
  std::int64_t max_output;               // bytes of output one run may send
  const interpreter_map& langs;          // the interpreters found at start-up
  run_lock& mu;                          // one run at a time
  logger& log;
  std::optional<run_user> run_as;     // programs run as this user, else as the service's
  std::vector<run_limit> run_limits;  // and within these limits
};

http::task<> handleExec(const exec_context& x, http::request& r, http::response& w);

// A run's time limit: the seconds asked for (0: none asked), never more than the maximum.
// Compared in seconds, so no number of seconds can overflow.
std::chrono::nanoseconds run_time(std::int64_t asked_seconds, std::chrono::nanoseconds max);

}  // namespace kivosh
