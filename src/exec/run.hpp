// One program run: script file, child process group, streamed output, kill at the deadline or
// on client loss, and the files the run created or changed.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/kill_watch.hpp"
#include "exec/result.hpp"
#include "exec/sse_writer.hpp"
#include "http/message.hpp"
#include "service/config.hpp"
#include "sys/error.hpp"

namespace kivosh {

// The child's environment: the service's own less "KIVOSH_EXEC_*", then HOME and
// PYTHONUNBUFFERED; of repeated names only the last occurrence stays, in its place.
std::vector<std::string> child_environment(char** environ_, std::string_view home);

// Who a program runs as, and within which limits: the service's own user and limits when
// neither is given.
struct run_identity {
  const run_user* user = nullptr;
  std::span<const run_limit> limits;
};

// How a program's run ended, as far as the result is concerned.
struct run_end {
  sys::result<siginfo_t> status;  // how the process ended, or why it could not be waited for
  kill_cause killed = kill_cause::none;
  bool client_gone = false;     // the client had left by the end
  bool past_deadline = false;   // the deadline had passed by the end
  bool output_complete = true;  // the output ended within the wait delay after the exit
  std::int64_t duration_ms = 0;
};

// The result those facts make (artefacts and truncation aside), or the run's failure: a kill
// of ours counts as the time-out or the client's leaving even when the process ended just
// before it; a signal's end is exit code -1; a program that reports success while something it
// left behind still held its output past the wait delay has not completed its output.
sys::result<execResult> outcome(const run_end& e);

// Runs code with the interpreter in the workspace; output goes to w as it comes. gone fires
// when the client leaves. Non-zero exits, signals and time-outs are results, not errors. The
// script file, the child's descriptors and its process are gone when it returns; the caller
// ends the stream with the result or the error.
http::task<sys::result<execResult>> run(std::string_view workdir, http::event& gone, sseWriter& w,
                                        std::string_view interpreter, std::string_view ext,
                                        std::chrono::nanoseconds timeout, std::string_view code,
                                        const run_identity& as);

}  // namespace kivosh
